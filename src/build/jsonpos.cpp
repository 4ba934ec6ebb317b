#include "build/jsonpos.h"

#include <cctype>

namespace dkmgt::model {

TextPosition position_of(const std::string &text, size_t offset) {
    TextPosition p{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else {
            ++p.column;
        }
    }
    return p;
}

namespace {

class Indexer {
public:
    Indexer(const std::string &text, std::map<std::string, TextPosition> *out)
        : text_(text), out_(out) {}

    void value(const std::string &path, size_t key_at) {
        blanks();
        if (pos_ >= text_.size()) return;
        (*out_)[path] = position_of(text_, key_at == std::string::npos ? pos_ : key_at);
        char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            for (;;) {
                blanks();
                if (pos_ >= text_.size() || text_[pos_] == '}') break;
                size_t at = pos_;
                std::string key = string();
                blanks();
                if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
                value(path.empty() ? key : path + "." + key, at);
                blanks();
                if (pos_ < text_.size() && text_[pos_] == ',')
                    ++pos_;
                else
                    break;
            }
            if (pos_ < text_.size()) ++pos_;
        } else if (c == '[') {
            ++pos_;
            for (int i = 0;; ++i) {
                blanks();
                if (pos_ >= text_.size() || text_[pos_] == ']') break;
                value(path + "[" + std::to_string(i) + "]", std::string::npos);
                blanks();
                if (pos_ < text_.size() && text_[pos_] == ',')
                    ++pos_;
                else
                    break;
            }
            if (pos_ < text_.size()) ++pos_;
        } else if (c == '"') {
            string();
        } else {
            while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
                   text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']')
                ++pos_;
        }
    }

private:
    void blanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // A string's raw text without its quotes (escapes are kept as written:
    // model keys have none).
    std::string string() {
        std::string s;
        if (pos_ >= text_.size() || text_[pos_] != '"') return s;
        ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) s.push_back(text_[pos_++]);
            s.push_back(text_[pos_++]);
        }
        ++pos_;
        return s;
    }

    const std::string &text_;
    std::map<std::string, TextPosition> *out_;
    size_t pos_ = 0;
};

}  // namespace

std::map<std::string, TextPosition> index_positions(const std::string &text) {
    std::map<std::string, TextPosition> out;
    Indexer(text, &out).value("", std::string::npos);
    return out;
}

}  // namespace dkmgt::model
