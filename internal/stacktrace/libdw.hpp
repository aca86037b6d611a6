// The libdw functions the symboliser calls, loaded from libdw.so.1 with
// dlopen on first use instead of being linked. Most runs never symbolise a
// stack (no error, no crash report), and a linked libdw would map it and
// its compression libraries into every start of the agent.
//
// The library is looked up as the dynamic loader looks up any linked
// library (the system's library path), so it is the same file the linked
// build used. Once loaded it stays for the life of the process.
#pragma once

#include <elfutils/libdwfl.h>

#include "internal/base/error.hpp"

namespace corvane::stacktrace {

// One pointer per libdw function used, named as the function, and the
// callbacks that describe the running process to libdw (they point into
// libdw too, so they are filled when it is loaded).
struct Libdw {
  decltype(&::dwfl_begin) dwfl_begin;
  decltype(&::dwfl_end) dwfl_end;
  decltype(&::dwfl_report_begin) dwfl_report_begin;
  decltype(&::dwfl_linux_proc_report) dwfl_linux_proc_report;
  decltype(&::dwfl_report_end) dwfl_report_end;
  decltype(&::dwfl_addrmodule) dwfl_addrmodule;
  decltype(&::dwfl_module_info) dwfl_module_info;
  decltype(&::dwfl_module_addrname) dwfl_module_addrname;
  decltype(&::dwfl_module_getsrc) dwfl_module_getsrc;
  decltype(&::dwfl_lineinfo) dwfl_lineinfo;
  Dwfl_Callbacks callbacks;
};

// The table for libdw.so.1, loaded by the first call (thread-safe) and kept
// for good. nullptr when the library cannot be loaded or lacks a function;
// later calls do not try again. Symbolisation then goes on without it.
const Libdw* LoadLibdw();

// Loads `soname` into a new table. Error: dlopen's or dlsym's message (a
// missing library or function); nothing stays loaded then.
Result<Libdw> OpenLibdw(const char* soname);

}  // namespace corvane::stacktrace
