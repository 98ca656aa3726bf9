/*
 * A value type holding two strings from a web-method answer. It offers two sets of accessors over
 * the same two fields and memberwise equality.
 */
#pragma once

#include <memory>
#include <string>

namespace orv {

// Two values of a web-method answer; `ID` and `name` are other names for `one` and `two`.
class OVLPair {
public:
    OVLPair() = default;
    OVLPair(std::string one, std::string two) : one_(std::move(one)), two_(std::move(two)) {}
    static OVLPair initWithOne(std::string one, std::string two) { return OVLPair(std::move(one), std::move(two)); }
    // Builds the same value as initWithOne: the ID goes into one_ and the name into two_.
    static OVLPair initWithId(std::string id, std::string name) { return OVLPair(std::move(id), std::move(name)); }
    static std::shared_ptr<OVLPair> pairWithOne(std::string one, std::string two) {
        return std::make_shared<OVLPair>(std::move(one), std::move(two));
    }

    const std::string& one() const { return one_; }
    const std::string& two() const { return two_; }
    void setOne(std::string one) { one_ = std::move(one); }
    void setTwo(std::string two) { two_ = std::move(two); }
    const std::string& ID() const { return one_; }
    const std::string& name() const { return two_; }
    void setID(std::string id) { one_ = std::move(id); }
    void setName(std::string name) { two_ = std::move(name); }

    // Example: ("a", "b") gives "Pair (a, b)".
    std::string description() const { return "Pair (" + one_ + ", " + two_ + ")"; }
    // Compares one_ and then two_, so pairs built through either naming compare alike.
    bool operator==(const OVLPair& other) const = default;

private:
    std::string one_;
    std::string two_;
};

}  // namespace orv
