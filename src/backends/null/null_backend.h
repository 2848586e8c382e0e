// SPDX-License-Identifier: MIT
// The null backend: the template for a new backend. It depends on nothing but corvek.h and
// reaches no device: every slot is present and says, in a comment, what a real backend does
// there; each fails (-1) as a backend does when its device does not answer.
//
// To add a backend for another adapter:
//  1. copy this folder to src/backends/<name>/ and rename the functions;
//  2. give the slots your adapter's commands, keeping to the slot contract in corvek.h
//     (results, data_len and data_buf, the memory slots' transfer limits);
//  3. set the table's transfer limits to what your wire carries;
//  4. write the open: find and claim the device, allocate the handle with calloc, set
//     backend, backend_data, verbose and core_state; on failure release everything, fill
//     *why and return null;
//  5. register it: one entry in REGISTERED_BACKENDS (src/backends/backends.cpp), with an open
//     that takes a corvek_open_request and a listing.
// The programs then reach it through corvek_open without a change.
#pragma once

#include <cstdint>

#include "corvek.h"

extern const corvek_backend_ops null_backend;

// Opens a handle on no device: it always succeeds unless memory runs out (null, with
// CORVEK_OPEN_FAILED in *why). The request's verbosity is kept; its serial and connect mode
// are ignored. corvek_release ends the handle.
[[nodiscard]] corvek *null_open(const corvek_open_request *request, corvek_open_failure *why);
