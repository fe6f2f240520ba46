/*
 * Stands in for the native library: it fills a loadMOTRU table with generated functions that pass
 * their export name and arguments to Fake::handle. That picks a behaviour from the argument types
 * at compile time, so it makes an object, answers a text or writes a fixed value, and logs the
 * call. Tests set texts, hints and results by export name beforehand and read the log afterwards.
 * One mutex guards these settings and the log, and it is not held while a PIN callback runs, since
 * that may wait for another thread.
 */
#include "FakeMotru.h"

#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>

#include "MOTRUCodes.h"
#include "loadMOTRU.h"

namespace fakemotru {

namespace {

// Only const char* and int arguments leave an entry, so positions in Call::args count just those.
// A null text is recorded as "<null>" to tell it from an empty one.
void describe(std::vector<std::string>& out, const char* s) { out.push_back(s ? s : "<null>"); }
void describe(std::vector<std::string>& out, int n) { out.push_back(std::to_string(n)); }
template <typename T>
void describe(std::vector<std::string>&, T) {}  // handles, callbacks, out-parameters

bool needsPin(const std::string& name) {
    static const std::set<std::string> names = {"CertificateX_PKCS1String",    "CertificateX_PKCS1Base64",
                                                "CertificateX_PKCS1File",      "CertificateX_PKCS7String",
                                                "CertificateX_PrivateDecrypt", "CertificateX_EnvOpen"};
    return names.count(name) != 0;
}

// The type of argument I, or void past the end.
template <size_t I, typename Tuple, typename = void>
struct ArgAt {
    using type = void;
};
template <size_t I, typename... A>
struct ArgAt<I, std::tuple<A...>, std::enable_if_t<(I < sizeof...(A))>> {
    using type = std::tuple_element_t<I, std::tuple<A...>>;
};
template <size_t I, typename Tuple>
using ArgAtT = typename ArgAt<I, Tuple>::type;

// The Tag gives each export its own function even where signatures are equal; a plain function
// pointer has no other way to carry the name.
template <typename Tag, typename Sig>
struct Export;
template <typename Tag, typename... A>
struct Export<Tag, int(A...)> {
    static int call(A... a) { return Fake::instance().handle(Tag::name(), a...); }
};

}  // namespace

Fake& Fake::instance() {
    static Fake fake;
    return fake;
}

// The objects made so far are not dropped, so a handle from before the reset still points to a
// live object.
void Fake::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_texts.clear();
    m_hints.clear();
    m_results.clear();
    m_nullObjects = false;
    m_pinPrompts = 0;
}

loadMOTRU* Fake::table() {
    static loadMOTRU* table = [] {
        auto* t = new loadMOTRU;
// The signature comes from the export's own declaration, so a table member of another type, or an
// export that does not return int, fails to compile.
#define FAKE_BIND(slot, export_name)                       \
    struct Tag##slot {                                     \
        static const char* name() { return #export_name; } \
    };                                                     \
    t->export_name = &Export<Tag##slot, decltype(::export_name)>::call;
        MOTRU_EXPORTS(FAKE_BIND)
#undef FAKE_BIND
        return t;
    }();
    return table;
}

std::vector<Call> Fake::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Takes no lock itself: calls() locks the same mutex, which cannot be locked twice by one thread,
// and returns a copy to loop over.
std::vector<Call> Fake::callsOf(const std::string& name) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
        if (c.name == name && !c.sizeQuery) out.push_back(c);
    }
    return out;
}

int Fake::pinPrompts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pinPrompts;
}

void Fake::setText(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts[name] = text;
}

// The length a size query reports in place of the real one, which is the text's size plus 1.
void Fake::setHint(const std::string& name, int hint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hints[name] = hint;
}

// An export ending in int* writes this value there and still returns 0; one without an
// out-parameter at the end returns it as its status. Texts, bools and objects ignore it.
void Fake::setResult(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[name] = value;
}

void Fake::setNullObjects(bool null) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nullObjects = null;
}

// Callers hold m_mutex. An object made from another inherits its callback but not its PIN, so it
// asks for its own.
Fake::Object* Fake::newObject(bool collection, const Object* from) {
    m_objects.emplace_back(new Object);
    Object* o = m_objects.back().get();
    o->collection = collection;
    if (from) {
        o->callback = from->callback;
        o->user = from->user;
    }
    return o;
}

// Asks the callback without holding the lock: it may wait for the GUI thread.
std::string Fake::pinFor(Object* object) {
    // A PIN once obtained is reused without a prompt. An empty one is not remembered, so the next
    // call that needs it asks again.
    if (!object->pin.empty() || !object->callback) return object->pin;
    char buffer[MOTRU_PIN_BUFFER_SIZE] = {};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pinPrompts;
    }
    object->callback(buffer, object->user);
    // The bounded length also covers a callback that fills the whole buffer and leaves no
    // terminator.
    object->pin.assign(buffer, ::strnlen(buffer, sizeof buffer));
    return object->pin;
}

// Callers ask twice: with a null buffer for the length, then with a buffer for the text. Without a
// set text the export's own name is the answer: CertificateX_get_Subject has 24 characters, so the
// query reports 25.
int Fake::text(const char* name, Call call, char** buffer, int* length) {
    std::string text;
    int hint;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_texts.find(name);
        text = it == m_texts.end() ? std::string(name) : it->second;
        auto h = m_hints.find(name);
        hint = h == m_hints.end() ? static_cast<int>(text.size()) + 1 : h->second;
    }
    *length = hint;
    if (!buffer) {
        call.sizeQuery = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        return 0;
    }
    // Reached only with a buffer, so a size query never prompts. Without a PIN the call still
    // returns 0, but with an empty text.
    if (needsPin(name)) {
        call.pinUsed = pinFor(static_cast<Object*>(call.handle));
        if (call.pinUsed.empty()) text.clear();
    }
    // With a hint of 5 and a text of 10 characters, 11 > 5 empties the text and the reported
    // length becomes 1.
    if (static_cast<int>(text.size()) + 1 > hint) text.clear();  // never past the hint
    std::memcpy(*buffer, text.c_str(), text.size() + 1);
    *length = static_cast<int>(text.size()) + 1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    return 0;
}

template <typename... A>
int Fake::handle(const char* name, A... a) {
    using Tuple = std::tuple<A...>;
    constexpr size_t n = sizeof...(A);
    const Tuple args(a...);
    if constexpr (n == 1 && std::is_same_v<ArgAtT<0, Tuple>, void**>) {
        // The two constructors.
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool collection = std::strcmp(name, "CertificateCollectionX_new") == 0;
        *std::get<0>(args) = m_nullObjects ? nullptr : newObject(collection, nullptr);
        m_calls.push_back(Call{name, nullptr, {}, false, {}});
        return 0;
    } else {
        void* h = std::get<0>(args);
        // A null handle fails with 1 before anything is recorded, so such a call does not appear
        // in the log.
        if (!h) return 1;
        auto* object = static_cast<Object*>(h);
        Call call{name, h, {}, false, {}};
        // The first argument, the handle, is left out: a call with (h, "a", 3) records "a" and
        // "3".
        std::apply([&](auto, auto... rest) { (describe(call.args, rest), ...); }, args);
        std::optional<int> result;
        {
            // The result is copied out and the lock released here, because text() and the branches
            // below lock the mutex again.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_results.find(name);
            if (it != m_results.end()) result = it->second;
        }
        using Last = ArgAtT<n - 1, Tuple>;
        if constexpr (std::is_same_v<ArgAtT<n - 2, Tuple>, char**> && std::is_same_v<Last, int*>) {
            return text(name, call, std::get<n - 2>(args), std::get<n - 1>(args));
        } else {
            if constexpr (std::is_same_v<Last, int*>) {
                *std::get<n - 1>(args) = result.value_or(42);
            } else if constexpr (std::is_same_v<Last, bool*>) {
                *std::get<n - 1>(args) = true;
            } else if constexpr (std::is_same_v<Last, void**>) {
                // newObject needs the lock; it ends with this branch, before the one for the log
                // is taken.
                std::lock_guard<std::mutex> lock(m_mutex);
                *std::get<n - 1>(args) = m_nullObjects ? nullptr : newObject(false, object);
            } else if constexpr (std::is_same_v<ArgAtT<1, Tuple>, PinDialogCallback>) {
                object->callback = std::get<1>(args);
                object->user = std::get<2>(args);
            }
            // With the PIN stored on the object, later calls that need one do not prompt.
            if (std::strcmp(name, "CertificateX_set_UserPIN") == 0) object->pin = call.args.at(0);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
            const bool status =
                !std::is_same_v<Last, int*> && !std::is_same_v<Last, bool*> && !std::is_same_v<Last, void**>;
            return status ? result.value_or(0) : 0;
        }
    }
}

}  // namespace fakemotru
