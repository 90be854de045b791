// The handlers of the form page's route: GET shows the page, POST accepts a submission.
#pragma once

#include "routing/handler.hpp"

namespace kestrel {

extern const RouteHandler show_form_handler;
extern const RouteHandler accept_form_handler;

}  // namespace kestrel
