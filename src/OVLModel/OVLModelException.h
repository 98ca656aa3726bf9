#pragma once

#include <stdexcept>
#include <string>

namespace orv {

// A programming error in the media model: named after the class and the operation, with a
// one-line reason. Treated as fatal misuse, never as a runtime condition.
class OVLModelException : public std::logic_error {
public:
    OVLModelException(std::string name, const std::string& reason)
        : std::logic_error(name + ": " + reason), name_(std::move(name)), reason_(reason) {}

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }

private:
    std::string name_;
    std::string reason_;
};

}  // namespace orv
