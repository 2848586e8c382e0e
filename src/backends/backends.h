// SPDX-License-Identifier: MIT
// The registry of adapter backends, and what the programs open adapters with. A program
// includes corvek.h and this header only: corvek_open tries every registered backend in turn,
// corvek_release (corvek.h) ends the handle through its own backend, and the transfer limits
// are read through the handle (corvek_limits). Adding a backend means one entry in
// REGISTERED_BACKENDS (backends.cpp); src/backends/null is the template to start it from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corvek.h"

// One registered backend.
struct corvek_backend_entry {
  const char *name;  // as corvek_open_failure::backend and corvek_adapter_entry::backend say it
  // Opens the adapter the request asks for (see corvek_open_request). Returns null with the
  // reason in *why when no adapter of this backend fits.
  corvek *(*open)(const corvek_open_request *request, corvek_open_failure *why);
  // Appends every attached adapter of this backend; 0, or -1 when it cannot look.
  int32_t (*list)(int32_t verbose, std::vector<corvek_adapter_entry> *out);
};

// The registered backends, in the order corvek_open tries them.
[[nodiscard]] std::span<const corvek_backend_entry> corvek_backends();

// Opens an adapter: each registered backend in turn, the first handle wins. When none opens,
// returns null and, when why is not null, the reason that says most: an adapter that was found
// but could not be used outweighs a wrong serial, and that outweighs no adapter at all (the
// serials of every backend then listed together).
[[nodiscard]] corvek *corvek_open(const corvek_open_request *request,
                                  corvek_open_failure *why = nullptr);

// Every attached adapter of every backend. Returns 0, or -1 when no backend could look.
[[nodiscard]] int32_t corvek_list_adapters(int32_t verbose, std::vector<corvek_adapter_entry> *out);

// The failure as one line without a trailing newline, the same in every program: what went
// wrong and what to do about it ("the v1 adapter CV1EMU000001 at 1-1 is in use by another
// program ...").
[[nodiscard]] std::string corvek_open_failure_text(const corvek_open_failure &why);
