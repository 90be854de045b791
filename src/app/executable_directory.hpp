// The directory of the running executable, as the form page shows it.
#pragma once

#include <string>

#include "forms/form_page.hpp"

namespace kestrel {

// The directory of the running executable with a trailing '/', read from /proc/self/exe on
// every call, or a fixed text when that link cannot be read.
std::string cur_dir1();

// The page for the running executable.
FormPage show_form();

}  // namespace kestrel
