#pragma once

namespace orv {

class OVLObjectAdditions {
public:
    // True when `object` is an instance of one of the classes or of a subclass.
    template <class... Classes, class Base>
    static bool isKindOfClassForMultipleClasses(const Base* object) {
        return object && ((dynamic_cast<const Classes*>(object) != nullptr) || ...);
    }
};

}  // namespace orv
