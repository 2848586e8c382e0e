// SPDX-License-Identifier: MIT
// A bare libusb client for corvek-emulate's tests: opens the adapter, asks for its version
// and prints the six reply bytes in hex ("no device" when there is none, exit status 1).
// With "hold" it then keeps the adapter claimed until it is killed; with "hold-mid" it
// prints "sent" after the command block and waits there, in the middle of the command.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  const char *hold = argc > 1 ? argv[1] : "";
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 2;
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(ctx, 0x0483, 0x3744);
  if (handle == nullptr) {
    puts("no device");
    libusb_exit(ctx);
    return 1;
  }
  int status = 3;
  unsigned char cbw[31] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 6, 0, 0, 0, 0x80, 0, 10, 0xF1};
  unsigned char reply[6] = {}, csw[13] = {};
  int n = 0, got = 0;
  if (libusb_claim_interface(handle, 0) == 0 &&
      libusb_bulk_transfer(handle, 0x02, cbw, sizeof cbw, &n, 3000) == 0) {
    if (strcmp(hold, "hold-mid") == 0) {
      puts("sent");
      fflush(stdout);
      for (;;) pause();
    }
    if (libusb_bulk_transfer(handle, 0x81, reply, sizeof reply, &got, 3000) == 0 &&
        libusb_bulk_transfer(handle, 0x81, csw, sizeof csw, &n, 3000) == 0) {
      for (int i = 0; i < got; ++i) printf(i == 0 ? "%02x" : " %02x", reply[i]);
      puts("");
      status = 0;
    }
  }
  if (status == 0 && strcmp(hold, "hold") == 0) {
    fflush(stdout);
    for (;;) pause();
  }
  libusb_close(handle);
  libusb_exit(ctx);
  return status;
}
