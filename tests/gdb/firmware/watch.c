// SPDX-License-Identifier: MIT
// Firmware for the watchpoint tests: a loop that writes one variable, reads a second and
// reads and writes a third on every turn.
#include <stdint.h>

extern uint32_t __stack_top;

volatile uint32_t counter;  // written: the loop's turn
volatile uint32_t source;   // read only, set by the debugger
volatile uint32_t total;    // read and written: the sum of the turns so far
volatile uint32_t seen;     // what was read from source

__attribute__((noreturn)) void reset_handler(void) {
  for (uint32_t n = 1;; ++n) {
    counter = n;
    seen = source;
    total = total + n;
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
