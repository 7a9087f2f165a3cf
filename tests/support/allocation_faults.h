#pragma once
// Chosen allocations that fail, for tests of what a std::bad_alloc leaves
// behind. A test program that uses these links allocation_faults.cpp, which
// replaces the global allocation functions.
namespace vantorel::testing {

// The n-th operator new from now on, on the calling thread, throws
// std::bad_alloc; 0 disarms.
void fail_allocation_in(int n);
// The first operator new of any thread but the calling one throws
// std::bad_alloc, once; false disarms.
void fail_foreign_allocation(bool armed);

}  // namespace vantorel::testing
