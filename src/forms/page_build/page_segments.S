// The two picture-bearing segments of the form page, linked in as raw bytes.
// form_segment.bin and script_segment.bin are written by make_page_segments at build time; the
// build puts their directory on the include path, which .incbin searches.
// form_page.cpp turns each begin/end pair into a string_view.

        .section .rodata
        .balign 16

        .globl  kestrel_page_form_segment_begin
        .globl  kestrel_page_form_segment_end
        .type   kestrel_page_form_segment_begin, @object
kestrel_page_form_segment_begin:
        .incbin "form_segment.bin"
kestrel_page_form_segment_end:
        .size   kestrel_page_form_segment_begin, kestrel_page_form_segment_end - kestrel_page_form_segment_begin

        .balign 16
        .globl  kestrel_page_script_segment_begin
        .globl  kestrel_page_script_segment_end
        .type   kestrel_page_script_segment_begin, @object
kestrel_page_script_segment_begin:
        .incbin "script_segment.bin"
kestrel_page_script_segment_end:
        .size   kestrel_page_script_segment_begin, kestrel_page_script_segment_end - kestrel_page_script_segment_begin

        // The stack need not be executable.
        .section .note.GNU-stack,"",@progbits
