/* The size build's linker script: the default PE layout folded into three sections, so that the
   headers fit their first 512 bytes and only two sections are padded to the file alignment:
   - .text: code, and the static constructor list (kept so that scripts/size-report sees one);
   - .data: initialised data, constant data and the import tables (the loader fills the import
     address table in place; the section is writable);
   - .bss: the zero-initialised state (the engine's 2.6 MB among it), which takes no file space.
   The unwind tables of the run-time archives' objects are dropped (nothing in the program
   unwinds), and with them the references that would keep unused functions alive. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    ___CTOR_LIST__ = .;
    KEEP(*(.ctors))
    KEEP(*(.ctor))
    KEEP(*(SORT_BY_NAME(.ctors.*)))
    ___DTOR_LIST__ = .;
    KEEP(*(.dtors))
    KEEP(*(.dtor))
    KEEP(*(SORT_BY_NAME(.dtors.*)))
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    *(.rdata)
    *(SORT(.rdata$*))
    KEEP(*(SORT(.CRT$*)))
    *(.tls)
    *(.tls$*)
    . = ALIGN(4);
    /* The import directory, as the default script lays it out; the four symbols tell the linker
       where the directory, the lookup tables, the address table and the names start (it would otherwise look for a section
       of its own named .idata). */
    ".idata$2" = ABSOLUTE(.) - __image_base__;
    KEEP(SORT(*)(.idata$2))
    KEEP(SORT(*)(.idata$3))
    LONG(0); LONG(0); LONG(0); LONG(0); LONG(0);
    ".idata$4" = ABSOLUTE(.) - __image_base__;
    KEEP(SORT(*)(.idata$4))
    ".idata$5" = ABSOLUTE(.) - __image_base__;
    KEEP(SORT(*)(.idata$5))
    ".idata$6" = ABSOLUTE(.) - __image_base__;
    KEEP(SORT(*)(.idata$6))
    KEEP(SORT(*)(.idata$7))
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(.bss$*)
    *(COMMON)
  }
  /DISCARD/ :
  {
    *(.eh_frame*)
    *(.debug$S)
    *(.debug$T)
    *(.debug$F)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.rdata$zzz)
  }
  /* Debugging sections: dropped by the strip, kept in the map. */
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_frame 0 : { *(.debug_frame) }
}
