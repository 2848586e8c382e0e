// SPDX-License-Identifier: MIT
// The registry and the open that tries it.
#include "backends.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sg.h"

namespace {

// Holds the table of adapter backends and the calls that work across it. corvek_open walks the
// table in order and returns the first handle, keeping the most telling failure on the way;
// corvek_list_adapters lets each backend add to one shared list. corvek_open_failure_text turns a
// failure into the sentence shown to users. The table is constant, and its order is the order of
// the attempts. The array size is part of its type and has to grow with a new entry.
constexpr std::array<corvek_backend_entry, 1> REGISTERED_BACKENDS = {{
    {"v1", corvek_v1_open_request, corvek_v1_list},
}};

// How much a failure tells: the one that tells most is reported.
int weight(corvek_open_error error) {
  switch (error) {
    case CORVEK_OPEN_OK: return 0;
    case CORVEK_OPEN_NO_ADAPTER: return 1;
    case CORVEK_OPEN_WRONG_SERIAL: return 2;
    // Every other error means that an adapter was there but could not be used, which tells the
    // user more than a missing one.
    default: return 3;
  }
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // Longer text is cut to 1023 characters; vsnprintf still terminates it.
  std::array<char, 1024> text{};
  va_list args;
  va_start(args, fmt);
  vsnprintf(text.data(), text.size(), fmt, args);
  va_end(args);
  return text.data();
}

// "the v1 adapter SERIAL at PATH", leaving out what is not known.
std::string adapter_name(const corvek_open_failure &why) {
  std::string name = format("the %s adapter", why.backend[0] != '\0' ? why.backend : "v1");
  if (why.serial[0] != '\0') name += format(" %s", why.serial);
  if (why.path[0] != '\0') name += format(" at %s", why.path);
  return name;
}

}  // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const corvek_backend_entry> corvek_backends() { return REGISTERED_BACKENDS; }

corvek *corvek_open(const corvek_open_request *request, corvek_open_failure *why) {
  corvek_open_failure best{};
  for (const corvek_backend_entry &backend : REGISTERED_BACKENDS) {
    corvek_open_failure failure{};
    corvek *sl = backend.open(request, &failure);
    if (sl != nullptr) {
      if (why != nullptr) *why = corvek_open_failure{};
      return sl;
    }
    // Two backends that both miss the serial are merged, so that "A1" and "B2" become "A1, B2" and
    // the user sees every serial attached.
    if (failure.error == CORVEK_OPEN_WRONG_SERIAL && best.error == CORVEK_OPEN_WRONG_SERIAL) {
      const size_t used = strlen(best.present);
      // Appends at the terminator and is limited to the room left, so a full buffer cuts the list
      // short.
      snprintf(best.present + used, sizeof best.present - used, ", %s", failure.present);
    } else if (weight(failure.error) > weight(best.error)) {
      best = failure;
    }
  }
  // Reached when no backend gave a reason, or none is registered: a null handle must not come with
  // an error that says success.
  if (best.error == CORVEK_OPEN_OK) best.error = CORVEK_OPEN_NO_ADAPTER;
  if (why != nullptr) *why = best;
  return nullptr;
}

// Appends to *out without clearing it. One backend that could look is enough for 0, so success
// with an empty list means that nothing is attached.
int32_t corvek_list_adapters(int32_t verbose, std::vector<corvek_adapter_entry> *out) {
  int32_t looked = 0;
  for (const corvek_backend_entry &backend : REGISTERED_BACKENDS) {
    if (backend.list(verbose, out) == 0) ++looked;
  }
  return looked > 0 ? 0 : -1;
}

std::string corvek_open_failure_text(const corvek_open_failure &why) {
  const char *backend = why.backend[0] != '\0' ? why.backend : "v1";
  switch (why.error) {
    case CORVEK_OPEN_OK: return "the adapter was opened";
    case CORVEK_OPEN_NO_ADAPTER:
      // The serial asked for is repeated in the message, so the user can see that it was not
      // ignored although nothing is attached.
      if (why.serial[0] != '\0') {
        return format("no %s adapter with serial number %s: no adapter is attached", backend,
                      why.serial);
      }
      return format("no %s adapter found: none is attached (is it plugged in?)", backend);
    case CORVEK_OPEN_WRONG_SERIAL:
      return format("no %s adapter with serial number %s; attached: %s", backend, why.serial,
                    why.present);
    case CORVEK_OPEN_CLAIMED:
      return adapter_name(why) +
             " is in use by another program (a running corvek-gdbserver or corvek-flash?); "
             "end it, or choose another adapter with --serial";
    case CORVEK_OPEN_ACCESS_DENIED:
      return "no permission to open " + adapter_name(why) +
             ": install the udev rule 49-corvek-v1.rules (see the README, \"Installing\"), "
             "then plug the adapter in again";
    case CORVEK_OPEN_STORAGE_DRIVER:
      return adapter_name(why) +
             " is held by the kernel's usb-storage driver, which would not let go: install "
             "corvek-usb-storage.conf (the quirk usb-storage quirks=483:3744:i) and plug the "
             "adapter in again";
    case CORVEK_OPEN_NO_ANSWER: return adapter_name(why) + " does not answer as a debug adapter";
    // Shares its text with unknown error values, so a new one still gives a usable sentence. The
    // detail is added only when there is one.
    case CORVEK_OPEN_FAILED:
    default:
      return "cannot open " + adapter_name(why) +
             (why.detail[0] != '\0' ? std::string(": ") + why.detail : std::string());
  }
}
