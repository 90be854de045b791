// The four fixed segments of the form page, linked in as raw bytes.
// The .bin files are written by make_page_segments at build time; the build puts their directory
// on the include path, which .incbin searches. form_page.cpp turns each begin/end pair into a
// string_view.

        .macro  page_segment name
        .balign 16
        .globl  kestrel_page_\name\()_segment_begin
        .globl  kestrel_page_\name\()_segment_end
        .type   kestrel_page_\name\()_segment_begin, @object
kestrel_page_\name\()_segment_begin:
        .incbin "\name\()_segment.bin"
kestrel_page_\name\()_segment_end:
        .size   kestrel_page_\name\()_segment_begin, kestrel_page_\name\()_segment_end - kestrel_page_\name\()_segment_begin
        .endm

        .section .rodata
        page_segment head
        page_segment greeting
        page_segment form
        page_segment script

        // The stack need not be executable.
        .section .note.GNU-stack,"",@progbits
