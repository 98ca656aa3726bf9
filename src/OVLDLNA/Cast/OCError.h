#pragma once

#include <string>

namespace orv {

// An error reported by the Cast classes: a domain, a code and a text for people.
struct OCError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    bool operator==(const OCError&) const = default;
};

}  // namespace orv
