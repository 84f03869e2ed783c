// A process-wide object that the program's exit never destroys.
//
// A report can be made while the program exits: a static destructor that
// faults, or a worker's incident still being handled when main returns.
// What the crash path reads must stay valid while the exit destroys the
// static objects, and making a function-local static with a destructor
// there would register an exit handler, which waits for the exit lock the
// exiting thread holds. An object at namespace scope in this wrapper is
// made at start-up (at compile time where its constructor allows, so that
// no static initialiser can see it unmade) and lives until the process's
// end.
#pragma once

#include <utility>

template <typename T>
union TNeverDestroyed {
  T value;

  template <typename... Args>
  constexpr explicit TNeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
  constexpr ~TNeverDestroyed() {}
  TNeverDestroyed(const TNeverDestroyed&) = delete;
  TNeverDestroyed& operator=(const TNeverDestroyed&) = delete;

  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};
