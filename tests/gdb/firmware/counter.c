// SPDX-License-Identifier: MIT
// Firmware for the GDB server's end-to-end tests, freestanding: a vector table; a start that
// copies its RAM part, computes a sum into a global, then runs a counter loop that calls one
// function in flash and one in RAM on every turn.
#include <stdint.h>

extern uint32_t __stack_top;
extern uint32_t __data_load;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern uint32_t __bss_start;
extern uint32_t __bss_end;

volatile uint32_t counter;  // the loop's turn, set by tick()
volatile uint32_t doubled;  // twice the turn, set by twice()
volatile uint32_t result;   // the sum of the first eight squares: 140
uint32_t squares[8];

__attribute__((noinline)) uint32_t square(uint32_t x) { return x * x; }

__attribute__((noinline)) void tick(uint32_t n) { counter = n; }

// Runs from SRAM, where a debugger sets its breakpoints by patching the code.
__attribute__((noinline, long_call, section(".ramfunc"))) void twice(uint32_t n) {
  doubled = 2 * n;
}

__attribute__((noreturn)) void reset_handler(void) {
  const uint32_t *from = &__data_load;
  for (uint32_t *p = &__data_start; p < &__data_end; ++p) *p = *from++;
  for (uint32_t *p = &__bss_start; p < &__bss_end; ++p) *p = 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    squares[i] = square(i);
    sum += squares[i];
  }
  result = sum;
  for (uint32_t n = 1;; ++n) {
    tick(n);
    twice(n);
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
