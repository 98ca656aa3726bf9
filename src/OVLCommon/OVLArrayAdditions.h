#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace orv {

// Helpers over ordered lists. `select` and `where` answer no list at all (not an empty one)
// for an empty receiver, which callers distinguish.
class OVLArrayAdditions {
public:
    template <class T, class F>
    static void forEach(const std::vector<T>& list, F&& block) {
        for (const auto& e : list) block(e);
    }

    template <class T, class F>
    static auto select(const std::vector<T>& list, F&& block)
        -> std::optional<std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>>> {
        if (list.empty()) return std::nullopt;
        std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
        out.reserve(list.size());
        for (const auto& e : list) out.push_back(block(e));
        return out;
    }

    template <class T, class F>
    static std::optional<std::vector<T>> where(const std::vector<T>& list, F&& block) {
        if (list.empty()) return std::nullopt;
        std::vector<T> out;
        for (const auto& e : list) {
            if (block(e)) out.push_back(e);
        }
        return out;
    }

    // The first element the block accepts (it does not check that only one does).
    template <class T, class F>
    static std::optional<T> singleOrDefault(const std::vector<T>& list, F&& block) {
        auto found = where(list, std::forward<F>(block));
        if (!found || found->empty()) return std::nullopt;
        return found->front();
    }

    // True when some string of `strings` equals some element of `list`.
    static bool containsStringFromArray(const std::vector<std::string>& list, const std::vector<std::string>& strings);
    // Membership by equality, or under a case-insensitive comparison.
    static bool containsNSString(const std::vector<std::string>& list, const std::string& text, bool caseSensitive);
    // The first pattern, in list order, that matches somewhere in `text`; patterns that do
    // not compile match nothing.
    static std::optional<std::string> firstRegexMatchingString(const std::vector<std::string>& patterns,
                                                               const std::string& text);
    // ("a", "b")
    static std::string descriptionsOfItemsInOneLine(const std::vector<std::string>& list);
};

}  // namespace orv
