/* Flat image from offset 0: code (RX), read-only data with the relocated
 * tables (R), then writable data (RW), each on its own 16 KiB boundary. */
PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(4);
}
SECTIONS {
  . = 0;
  .text : {
    *(.text.entry)
    *(.text .text.*)
    . = ALIGN(16);
    __kv8mod_start = .;
    *(.kv8mod.text)
    __kv8mod_end = .;
  } :text
  . = ALIGN(0x4000);
  .rodata : { *(.rodata .rodata.*) } :rodata
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) } :rodata
  .got : { *(.got) *(.got.plt) } :rodata
  .dynsym : { *(.dynsym) } :rodata
  .dynstr : { *(.dynstr) } :rodata
  .hash : { *(.hash) } :rodata
  .gnu.hash : { *(.gnu.hash) } :rodata
  .rela.dyn : { *(.rela.dyn) *(.rela.plt) } :rodata
  .dynamic : { *(.dynamic) } :rodata :dynamic
  . = ALIGN(0x4000);
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data
  /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
