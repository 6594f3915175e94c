/* The H8 build of oracle.c: results go to 0x100000 (word 0 is the count). */
typedef unsigned long u32;
typedef long s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;
#include "oracle.c"

int main(void) {
  oracle_run((volatile u32*)0x100000UL);
  return 0;
}
