/*
 * Parses JSON by recursive descent over a borrowed text, so the text must outlive the reader.
 * Parse builds the reader and calls value, which looks at the first non-blank character and then
 * reads an object, array, string, literal or number. Containers call value again for each element.
 * pos_ only ever moves past characters that have been used, and after the value Parse allows
 * nothing but blanks. Each Json is a tagged value, and only the fields that belong to its kind are
 * filled.
 */
#pragma once
// A strict little JSON reader for checking krt's --json output: it parses the
// whole text or throws, and keeps every value for lookups by path.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace krt::cli::test {

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Member `key` of an object; throws when there is none.
    const Json& operator[](const std::string& key) const {
        // The lookup comes before the kind check; this does no harm, because a non-object has no
        // members.
        const auto it = members.find(key);
        if (kind != Kind::Object || it == members.end())
            throw std::runtime_error("no key " + key);
        return it->second;
    }
};

class JsonReader {
public:
    static Json Parse(const std::string& text) {
        JsonReader r(text);
        Json value = r.value();
        r.blanks();
        if (r.pos_ != text.size())
            throw std::runtime_error("text after the value");
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    void blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    char peek() {
        blanks();
        if (pos_ >= s_.size())
            throw std::runtime_error("unexpected end");
        return s_[pos_];
    }
    void expect(char c) {
        if (peek() != c)
            throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(pos_));
        ++pos_;
    }
    // literal skips no blanks and moves pos_ only on a full match; value calls it after peek,
    // which has already skipped them.
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(pos_, w.size(), w) != 0)
            return false;
        pos_ += w.size();
        return true;
    }
    std::string string() {
        expect('"');
        std::string out;
        // An escaped quote is used up inside the escape branch, so the loop stops only at a bare
        // '"'. If the text ends first, the closing expect throws "unexpected end".
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (static_cast<unsigned char>(c) < 0x20)
                throw std::runtime_error("control character in a string");
            if (c == '\\') {
                if (pos_ >= s_.size())
                    throw std::runtime_error("unexpected end");
                const char e = s_[pos_++];
                if (e == 'u') {
                    if (pos_ + 4 > s_.size())
                        throw std::runtime_error("short \\u escape");
                    out += static_cast<char>(std::stoi(s_.substr(pos_, 4), nullptr, 16));
                    pos_ += 4;
                    continue;
                }
                // from and to are parallel: the escape letter's index in from picks its
                // replacement, so 'n' at index 5 gives '\n'.
                static const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                const auto i = from.find(e);
                if (i == std::string::npos)
                    throw std::runtime_error("bad escape");
                c = to[i];
            }
            out += c;
        }
        expect('"');
        return out;
    }
    Json value() {
        Json v;
        const char c = peek();
        if (c == '{') {
            v.kind = Json::Kind::Object;
            ++pos_;
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                std::string key = string();
                expect(':');
                // emplace leaves an existing key in place and returns false, so a repeated key
                // throws instead of one value silently winning.
                if (!v.members.emplace(key, value()).second)
                    throw std::runtime_error("duplicate key " + key);
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Kind::Array;
            ++pos_;
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = string();
            return v;
        }
        if (literal("true") || literal("false")) {
            v.kind = Json::Kind::Bool;
            // The last two characters used are "ue" only for true; false ends in "se".
            v.boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
            return v;
        }
        if (literal("null"))
            return v;
        std::size_t used = 0;
        // used counts the characters that stod read, and pos_ moves past exactly those; each
        // number copies the rest of the text.
        v.number = std::stod(s_.substr(pos_), &used); // throws on no number
        pos_ += used;
        v.kind = Json::Kind::Number;
        return v;
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

} // namespace krt::cli::test
