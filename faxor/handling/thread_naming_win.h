// The platform's thread-naming notification (exception 406D1388).
#pragma once

#include <windows.h>

// Names a thread from the notification's record: type 4096, the name
// (UTF-8, at most 255 bytes taken), the thread id (-1: the calling thread),
// flags 0. Every pointer in the record comes from outside and is read
// without faulting. False for a record that is no naming request.
bool NameThreadFromRecord(const EXCEPTION_RECORD& record);
