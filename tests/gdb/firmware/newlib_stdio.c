// SPDX-License-Identifier: MIT
// Firmware as users write it: C with newlib's stdio over semihosting (rdimon). It prints to
// standard output and standard error, reads a line from standard input, and exits with
// code 5 through exit().
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern uint32_t __data_start, __data_end, __data_load, __bss_start, __bss_end, __stack_top;
extern void initialise_monitor_handles(void);
extern void __libc_init_array(void);

void _init(void) {}
void _fini(void) {}

volatile uint32_t printed;  // lines printed so far

int main(void) {
  initialise_monitor_handles();
  printf("hello from newlib, %d + %d = %d\n", 2, 3, 2 + 3);
  ++printed;
  fprintf(stderr, "a line on standard error\n");
  ++printed;
  char line[32] = "";
  if (fgets(line, sizeof line, stdin) == NULL) strcpy(line, "(end of input)\n");
  printf("read: %s", line);
  ++printed;
  exit(5);
}

__attribute__((noreturn)) void reset_handler(void) {
  for (uint32_t *s = &__data_load, *d = &__data_start; d < &__data_end;) *d++ = *s++;
  for (uint32_t *d = &__bss_start; d < &__bss_end;) *d++ = 0;
  __libc_init_array();
  main();
  for (;;) {
  }
}

static void idle(void) {
  for (;;) {
  }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))(uintptr_t)&__stack_top,
    reset_handler,
    idle,  // NMI
    idle,  // HardFault
};
