/*
 * Compiles a filter expression into a tree and tests messages against it. lex turns the text into
 * tokens that each keep their byte offset, and it always ends with one End token. Parser is a
 * recursive-descent parser in which || binds loosest, then &&, then prefix !, with a comparison of
 * two operands as the leaf. eval walks the resulting Node tree for one message and reads field
 * values through stringOf and numberOf. Every syntax or type error throws through bad, so parse
 * either returns a complete tree or throws.
 */
#include "filter.h"

#include <cstdlib>
#include <vector>

#include "common.h"

namespace tdlsim {

namespace {

// Op covers only the comparison symbols; the word operators endsWith, startsWith and contains stay
// Word tokens and are recognised by the parser.
enum class Tok { LParen, RParen, Not, And, Or, Op, Word, String, Number, End };

struct Token {
  Tok kind;
  std::string text;
  double number = 0;
  // Byte index of the token's first character in the source, used only for error messages; the End
  // token gets the text length.
  size_t offset = 0;
};

[[noreturn]] void bad(const std::string& why, size_t offset) {
  throw Failure("invalid filter expression: " + why + " at offset " + std::to_string(offset));
}

// Scans left to right and skips whitespace; every branch either consumes at least one character or
// throws, so the loop always finishes. A lone &, | or = is an error, while a lone ! is negation
// and a lone < or > is an operator.
std::vector<Token> lex(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isspace(static_cast<unsigned char>(c))) {
      i++;
      continue;
    }
    size_t at = i;
    if (c == '(')
      out.push_back({Tok::LParen, "(", 0, at}), i++;
    else if (c == ')')
      out.push_back({Tok::RParen, ")", 0, at}), i++;
    else if (c == '&') {
      if (i + 1 >= s.size() || s[i + 1] != '&') bad("expected \"&&\"", at);
      out.push_back({Tok::And, "&&", 0, at});
      i += 2;
    } else if (c == '|') {
      if (i + 1 >= s.size() || s[i + 1] != '|') bad("expected \"||\"", at);
      out.push_back({Tok::Or, "||", 0, at});
      i += 2;
    } else if (c == '!') {
      // != is checked before plain !, so the text != never lexes as Not followed by an error on =.
      if (i + 1 < s.size() && s[i + 1] == '=') {
        out.push_back({Tok::Op, "!=", 0, at});
        i += 2;
      } else {
        out.push_back({Tok::Not, "!", 0, at});
        i++;
      }
    } else if (c == '=') {
      if (i + 1 >= s.size() || s[i + 1] != '=') bad("expected \"==\"", at);
      out.push_back({Tok::Op, "==", 0, at});
      i += 2;
    } else if (c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < s.size() && s[i + 1] == '=') op += '=';
      out.push_back({Tok::Op, op, 0, at});
      // Advances by 1 for < or > and by 2 for <= or >=.
      i += op.size();
    } else if (c == '"') {
      std::string v;
      i++;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        // Only the escapes for backslash, double quote, n and t are accepted inside strings; any
        // other escape, or a backslash at the very end of the text, throws.
        if (d == '\\') {
          if (i + 1 >= s.size()) bad("unfinished escape", i);
          char e = s[i + 1];
          if (e == '\\' || e == '"')
            v += e;
          else if (e == 'n')
            v += '\n';
          else if (e == 't')
            v += '\t';
          else
            bad(std::string("unknown escape \\") + e, i);
          i += 2;
        } else if (d == '"') {
          closed = true;
          i++;
          break;
        } else {
          v += d;
          i++;
        }
      }
      if (!closed) bad("unterminated string", at);
      out.push_back({Tok::String, v, 0, at});
    } else if (isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i + 1;
      while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) j++;
      std::string num = s.substr(i, j - i);
      char* end = nullptr;
      double v = strtod(num.c_str(), &end);
      // strtod must consume the whole gathered text; any leftover character means the number was
      // malformed.
      if (!end || *end) bad("malformed number \"" + num + "\"", at);
      out.push_back({Tok::Number, num, v, at});
      i = j;
    } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) j++;
      out.push_back({Tok::Word, s.substr(i, j - i), 0, at});
      i = j;
    } else {
      bad(std::string("unexpected character '") + c + "'", at);
    }
  }
  // The trailing End token lets the parser always peek one token ahead without a bounds check.
  out.push_back({Tok::End, "", 0, s.size()});
  return out;
}

// Field::None marks a literal operand whose value lives in Operand::s or Operand::n.
enum class Field { None, MediaName, MediaSize, MediaType, Text, Id, Date };
enum class Kind { Const, Not, And, Or, Compare };
enum class Op { EndsWith, StartsWith, Contains, Eq, Ne, Lt, Le, Gt, Ge };

// isString is set for string literals and for the media name, media type and message text fields.
// Numbers and the size, id and date fields leave it false, and the type checks in compare rely on
// this flag.
struct Operand {
  Field field = Field::None;
  bool isString = false;
  std::string s;
  double n = 0;
};

}  // namespace

// Const uses value, Not uses a, And and Or use a and b, and Compare uses l, op and r. Children are
// owned through unique_ptr, so destroying the root frees the whole tree.
struct Filter::Node {
  Kind kind = Kind::Const;
  bool value = true;
  std::unique_ptr<Node> a, b;
  Operand l, r;
  Op op = Op::Eq;
};

namespace {

using NodePtr = std::unique_ptr<Filter::Node>;

class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

  NodePtr parseAll() {
    // t_ always holds at least the End token, so index 0 is valid here; this rejects empty and
    // all-whitespace text.
    if (t_[0].kind == Tok::End) bad("empty expression", 0);
    NodePtr n = orExpr();
    // Any token left after a complete expression, such as a stray ), is reported at its own
    // offset.
    if (peek().kind != Tok::End) bad("unexpected \"" + peek().text + "\"", peek().offset);
    return n;
  }

 private:
  const Token& peek() const { return t_[p_]; }
  const Token& next() { return t_[p_++]; }

  // Builds a left-leaning chain, so a || b || c becomes Or(Or(a, b), c); each operand comes from
  // andExpr, which makes && group first.
  NodePtr orExpr() {
    NodePtr left = andExpr();
    while (peek().kind == Tok::Or) {
      next();
      auto n = std::make_unique<Filter::Node>();
      n->kind = Kind::Or;
      n->a = std::move(left);
      n->b = andExpr();
      left = std::move(n);
    }
    return left;
  }

  NodePtr andExpr() {
    NodePtr left = unary();
    while (peek().kind == Tok::And) {
      next();
      auto n = std::make_unique<Filter::Node>();
      n->kind = Kind::And;
      n->a = std::move(left);
      n->b = unary();
      left = std::move(n);
    }
    return left;
  }

  // ! recurses into unary, so !!x nests two Not nodes and !a && b negates only a.
  NodePtr unary() {
    if (peek().kind == Tok::Not) {
      next();
      auto n = std::make_unique<Filter::Node>();
      n->kind = Kind::Not;
      n->a = unary();
      return n;
    }
    if (peek().kind == Tok::LParen) {
      size_t at = next().offset;
      NodePtr n = orExpr();
      // The message names the offset of the opening parenthesis, while the error itself is placed
      // at the token found instead.
      if (peek().kind != Tok::RParen) bad("missing \")\" for \"(\" at offset " + std::to_string(at), peek().offset);
      next();
      return n;
    }
    // true and false are constants only at the start of a term; anywhere else a Word goes through
    // operand and must be a known field name.
    if (peek().kind == Tok::Word && (peek().text == "true" || peek().text == "false")) {
      auto n = std::make_unique<Filter::Node>();
      n->kind = Kind::Const;
      n->value = next().text == "true";
      return n;
    }
    return compare();
  }

  Operand operand() {
    const Token& t = peek();
    Operand o;
    if (t.kind == Tok::String) {
      o.isString = true;
      o.s = t.text;
    } else if (t.kind == Tok::Number) {
      o.n = t.number;
    } else if (t.kind == Tok::Word) {
      // Field names are matched exactly and case-sensitively; anything else throws unknown name.
      if (t.text == "Media.Name")
        o.field = Field::MediaName, o.isString = true;
      else if (t.text == "Media.Size")
        o.field = Field::MediaSize;
      else if (t.text == "Media.Type")
        o.field = Field::MediaType, o.isString = true;
      else if (t.text == "Message")
        o.field = Field::Text, o.isString = true;
      else if (t.text == "ID")
        o.field = Field::Id;
      else if (t.text == "Date")
        o.field = Field::Date;
      else
        bad("unknown name \"" + t.text + "\"", t.offset);
    } else if (t.kind == Tok::End) {
      bad("unexpected end of expression", t.offset);
    } else {
      bad("unexpected \"" + t.text + "\"", t.offset);
    }
    // The operand token is consumed only after it was accepted, so errors point at the offending
    // token.
    next();
    return o;
  }

  NodePtr compare() {
    auto n = std::make_unique<Filter::Node>();
    n->kind = Kind::Compare;
    n->l = operand();
    const Token& opTok = peek();
    size_t at = opTok.offset;
    if (opTok.kind == Tok::Word && opTok.text == "endsWith")
      n->op = Op::EndsWith;
    else if (opTok.kind == Tok::Word && opTok.text == "startsWith")
      n->op = Op::StartsWith;
    else if (opTok.kind == Tok::Word && opTok.text == "contains")
      n->op = Op::Contains;
    else if (opTok.kind == Tok::Op && opTok.text == "==")
      n->op = Op::Eq;
    else if (opTok.kind == Tok::Op && opTok.text == "!=")
      n->op = Op::Ne;
    else if (opTok.kind == Tok::Op && opTok.text == "<")
      n->op = Op::Lt;
    else if (opTok.kind == Tok::Op && opTok.text == "<=")
      n->op = Op::Le;
    else if (opTok.kind == Tok::Op && opTok.text == ">")
      n->op = Op::Gt;
    else if (opTok.kind == Tok::Op && opTok.text == ">=")
      n->op = Op::Ge;
    else if (opTok.kind == Tok::End)
      bad("expected an operator after operand", at);
    else
      bad("expected an operator, found \"" + opTok.text + "\"", at);
    next();
    n->r = operand();
    // Type rules: endsWith, startsWith and contains need two texts, the ordering operators need
    // two numbers, and == or != need both sides of the same kind. For example, Media.Size >
    // 1048576 and Message contains "x" pass, while Message == 5 fails as mismatched types.
    bool strOp = n->op == Op::EndsWith || n->op == Op::StartsWith || n->op == Op::Contains;
    bool numOp = n->op == Op::Lt || n->op == Op::Le || n->op == Op::Gt || n->op == Op::Ge;
    if (strOp && !(n->l.isString && n->r.isString)) bad("operator needs two texts", at);
    if (numOp && (n->l.isString || n->r.isString)) bad("operator needs two numbers", at);
    if (!strOp && !numOp && n->l.isString != n->r.isString) bad("mismatched types", at);
    return n;
  }

  std::vector<Token> t_;
  size_t p_ = 0;
};

// Missing media reads as an empty name and type, so Media.Type == "" holds for a message without
// media.
std::string stringOf(const Operand& o, const Message& m) {
  switch (o.field) {
    case Field::MediaName: return m.hasMedia ? m.media.name : "";
    case Field::MediaType: return m.hasMedia ? m.media.type : "";
    case Field::Text: return m.text;
    default: return o.s;
  }
}

double numberOf(const Operand& o, const Message& m) {
  switch (o.field) {
    // A message without media counts as size 0.
    case Field::MediaSize: return m.hasMedia ? static_cast<double>(m.media.size) : 0;
    case Field::Id: return static_cast<double>(m.id);
    case Field::Date: return static_cast<double>(m.date);
    default: return o.n;
  }
}

bool eval(const Filter::Node& n, const Message& m) {
  switch (n.kind) {
    case Kind::Const: return n.value;
    case Kind::Not: return !eval(*n.a, m);
    case Kind::And: return eval(*n.a, m) && eval(*n.b, m);
    case Kind::Or: return eval(*n.a, m) || eval(*n.b, m);
    case Kind::Compare: break;
  }
  // For every operator, the parser has already made both sides the same kind, so the left operand
  // alone decides the comparison type; parsed trees never reach the default branches.
  if (n.l.isString) {
    std::string a = stringOf(n.l, m), b = stringOf(n.r, m);
    switch (n.op) {
      case Op::EndsWith: return endsWith(a, b);
      case Op::StartsWith: return startsWith(a, b);
      // An empty right-hand text is found in any string, so contains "" is always true.
      case Op::Contains: return a.find(b) != std::string::npos;
      case Op::Eq: return a == b;
      case Op::Ne: return a != b;
      default: return false;
    }
  }
  double a = numberOf(n.l, m), b = numberOf(n.r, m);
  switch (n.op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Lt: return a < b;
    case Op::Le: return a <= b;
    case Op::Gt: return a > b;
    case Op::Ge: return a >= b;
    default: return false;
  }
}

}  // namespace

Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

// Lexes and parses in one step; a Failure from either stage propagates and no Filter is returned.
Filter Filter::parse(const std::string& text) {
  Filter f;
  f.root_ = Parser(lex(text)).parseAll();
  return f;
}

// A default-constructed Filter has no tree and matches every message; parse always produces a
// tree.
bool Filter::matches(const Message& m) const { return !root_ || eval(*root_, m); }

}  // namespace tdlsim
