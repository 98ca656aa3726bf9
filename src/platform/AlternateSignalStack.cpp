#include "platform/AlternateSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace orv::platform {

AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;

    // A guard page below the stack turns an overflow of the handler itself into a plain fault.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (std::max<size_t>(kSize, SIGSTKSZ) + page - 1) / page * page;
    void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    mprotect(memory, page, PROT_NONE);

    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size + page);
        return;
    }
    memory_ = memory;
    size_ = size + page;
    stack_ = stack.ss_sp;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (!memory_) return;
    stack_t current{};
    // Only the stack this guard installed is taken down, and never while a handler runs on it.
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != stack_ || (current.ss_flags & SS_ONSTACK))
        return;  // not ours any more, or in use: it stays mapped rather than pulled from under a handler
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, size_);
}

}  // namespace orv::platform
