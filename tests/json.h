// SPDX-License-Identifier: MIT
// A strict reader of JSON texts, for the tests that read the client's JSON
// Lines back: one value, nothing around it but white space.
#ifndef TESTS_JSON_H
#define TESTS_JSON_H

#include <map>
#include <string>
#include <vector>

struct JsonValue {
    enum class Kind { NONE, NULL_VALUE, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = Kind::NONE;
    bool boolean = false;
    double number = 0;
    std::string number_text; // the number as written
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
    std::vector<std::string> keys; // the members' names in their order

    bool has(const std::string &name) const { return members.count(name) != 0; }
    const JsonValue &operator[](const std::string &name) const;
};

// Parses text; false (with *error saying where) when it is no JSON.
bool parse_json(const std::string &text, JsonValue *value, std::string *error);

// The lines of text, each parsed; an empty vector when one is not JSON.
std::vector<JsonValue> parse_json_lines(const std::string &text, std::string *error);

#endif
