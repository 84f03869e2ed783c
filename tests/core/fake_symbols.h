// A symbol table of a test module, for the stack tracer's tests and fuzz
// targets: publics and lines by address, one unit, inlined procedures at
// exact addresses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "faxor/analysis/stack_tracer.h"

struct TFakeSymbols : IModuleSymbols {
  std::map<TAddr, std::u16string> Publics;
  std::map<TAddr, int32_t> Lines;  // address -> line (valid up to the next entry)
  std::u16string Unit = u"Unit1";
  bool FindPublic(TAddr addr, std::u16string& name, TAddr& start) const override {
    auto it = Publics.upper_bound(addr);
    if (it == Publics.begin()) return false;
    --it;
    name = it->second;
    start = it->first;
    return true;
  }
  int32_t FindLine(TAddr addr) const override {
    auto it = Lines.upper_bound(addr);
    if (it == Lines.begin()) return 0;
    return (--it)->second;
  }
  std::u16string UnitName(TAddr) const override { return Unit; }
  std::map<TAddr, std::vector<TInlinedProcedure>> Inlined;  // by exact address
  std::vector<TInlinedProcedure> InlinedAt(TAddr addr) const override {
    const auto it = Inlined.find(addr);
    return it == Inlined.end() ? std::vector<TInlinedProcedure>() : it->second;
  }
};
