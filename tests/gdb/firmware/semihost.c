// SPDX-License-Identifier: MIT
// Firmware for the semihosting tests: prints through SYS_WRITE0, SYS_WRITE on ":tt" and
// SYS_WRITEC, asks whether its output is a terminal, then exits with code 3.
#include <stdint.h>

extern uint32_t __stack_top;

static uint32_t call(uint32_t op, const void *arg) {
  register uint32_t r0 __asm__("r0") = op;
  register const void *r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

volatile uint32_t is_tty;  // what SYS_ISTTY said of the console

__attribute__((noreturn)) void reset_handler(void) {
  call(0x04, "hello from the target\n");  // SYS_WRITE0
  const uint32_t open_block[3] = {(uint32_t)":tt", 4, 3};
  const uint32_t out = call(0x01, open_block);  // SYS_OPEN ":tt" for writing
  static const char line[] = "second line\n";
  const uint32_t write_block[3] = {out, (uint32_t)line, sizeof line - 1};
  call(0x05, write_block);  // SYS_WRITE
  is_tty = call(0x09, &out);  // SYS_ISTTY
  const char bang = '!';
  call(0x03, &bang);  // SYS_WRITEC
  const char newline = '\n';
  call(0x03, &newline);
  const uint32_t exit_block[2] = {0x20026, 3};  // ADP_Stopped_ApplicationExit, code 3
  call(0x20, exit_block);                       // SYS_EXIT_EXTENDED
  for (;;) {
  }
}

__attribute__((noreturn)) void fault_handler(void) {
  for (;;) {
  }
}

__attribute__((section(".vectors"), used)) const void *const vectors[] = {
    &__stack_top,  reset_handler, fault_handler, fault_handler,
    fault_handler, fault_handler, fault_handler,
};
