/* Flat test images: the reset vector at 0, code from 0x400, data after it;
   the whole image is loaded at address 0 of a flat 16 MiB bus. */
ENTRY(_start)
SECTIONS
{
  .vects 0x0 : { *(.vects) }
  .text 0x400 : { *(.text) *(.rodata) *(.strings) *(.rdata) }
  .data : { *(.data) }
  .bss : { *(.bss) *(COMMON) }
}
