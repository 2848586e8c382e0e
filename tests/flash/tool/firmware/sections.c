// SPDX-License-Identifier: MIT
// An image with code, constant data and initialised data: .data runs from SRAM and is loaded
// from flash after .rodata, where the startup code copies it from.
#include <stdint.h>

extern uint32_t __data_start[], __data_end[], __data_load[], __stack_top[];

const uint8_t table[48] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
uint32_t counter = 0xC0DEC0DE;
uint8_t greeting[24] = "initialised data bytes";

void reset_handler(void) {
  for (uint32_t *d = __data_start, *s = __data_load; d < __data_end;) *d++ = *s++;
  for (;;) counter += table[counter & 15] + greeting[counter % sizeof greeting];
}

__attribute__((section(".vectors"), used)) const void *const vectors[2] = {__stack_top,
                                                                            reset_handler};
