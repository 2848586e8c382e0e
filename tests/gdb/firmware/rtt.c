// SPDX-License-Identifier: MIT
// Firmware for the RTT tests: a control block with one up-buffer and one down-buffer, set up
// at start with its identifier written last. The loop writes "tick N" lines into the
// up-buffer while there is room, and echoes every byte from the down-buffer as "echo: ...".
#include <stdint.h>

extern uint32_t __stack_top;

struct ring {
  const char *name;
  char *buffer;
  uint32_t size;
  volatile uint32_t wr;
  volatile uint32_t rd;
  uint32_t flags;
};

struct control_block {
  char id[16];
  int32_t max_up;
  int32_t max_down;
  struct ring up[1];
  struct ring down[1];
};

struct control_block rtt_block;
static char up_bytes[256];
static char down_bytes[16];

static uint32_t up_room(void) {
  const struct ring *r = &rtt_block.up[0];
  return (r->rd + r->size - r->wr - 1) % r->size;
}

static void put(const char *text, uint32_t n) {
  struct ring *r = &rtt_block.up[0];
  for (uint32_t i = 0; i < n; ++i) {
    r->buffer[r->wr] = text[i];
    r->wr = (r->wr + 1) % r->size;
  }
}

static uint32_t number(char *out, uint32_t n) {
  char digits[10];
  uint32_t k = 0;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (uint32_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
  return k;
}

__attribute__((noreturn)) void reset_handler(void) {
  rtt_block.max_up = 1;
  rtt_block.max_down = 1;
  rtt_block.up[0] = (struct ring){"Terminal", up_bytes, sizeof up_bytes, 0, 0, 0};
  rtt_block.down[0] = (struct ring){"Terminal", down_bytes, sizeof down_bytes, 0, 0, 0};
  static const char id[] = "SEGGER RTT";
  for (uint32_t i = 0; i < sizeof id; ++i) ((volatile char *)rtt_block.id)[i] = id[i];
  for (uint32_t n = 1;; ++n) {
    char line[32] = "tick ";
    uint32_t len = 5 + number(line + 5, n);
    line[len++] = '\n';
    while (up_room() < len + 16) {
    }
    put(line, len);
    struct ring *d = &rtt_block.down[0];
    while (d->rd != d->wr) {
      char echo[8] = "echo: ";
      echo[6] = d->buffer[d->rd];
      echo[7] = '\n';
      d->rd = (d->rd + 1) % d->size;
      while (up_room() < 8) {
      }
      put(echo, 8);
    }
    for (volatile uint32_t spin = 0; spin < 2000; ++spin) {
    }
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
