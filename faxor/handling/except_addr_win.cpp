/*
 * Reports the exception address after correction: the debug information finds the procedure
 * containing the address, the procedure is parsed from this process's own memory, and
 * CorrectedExceptAddr chooses the address to report.
 */
#include "faxor/handling/except_addr_win.h"

#include "faxor/analysis/code_analysis_win.h"
#include "faxor/analysis/function_analysis.h"
#include "faxor/debuginfo/symbol_lookup_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/report/exception_report.h"
#include "support/memory_win.h"

void CorrectExceptAddr(const TExceptObject* object, const void*& address) {
  if (address == nullptr) return;
  const void* corrected = address;
  // Every early return from the lambda leaves corrected at the input address, so the caller's
  // address changes only after a complete correction.
  GuardedRun([&] {
    if (InheritsFromName(object, u"EAbort")) return;
    TAddressInfo where;
    if (!DescribeAddress(address, where) || where.publicAddr == 0) return;
    TFunctionInfo function;
    if (!ParseFunction(OwnProcessMemory(), TAddr(where.publicAddr), function)) return;
    corrected = reinterpret_cast<const void*>(
        uintptr_t(CorrectedExceptAddr(OwnProcessMemory(), function, TAddr(reinterpret_cast<uintptr_t>(address)))));
  });
  address = corrected;
}
