// The content scan every memory text passes before it is stored: wording
// aimed at the model, credential shapes, and characters a reader cannot see.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "memory/store.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace memory::store {
namespace {

struct ScanRow {
  util::Regex pattern;
  std::string label;
};

struct ScanTables {
  std::vector<ScanRow> injection;
  std::vector<ScanRow> secret;
};

// Unicode semantics, and a line feed as the only line end, so `.` stops only
// there and `(?m)^` starts only after one.
constexpr util::RegexOptions kScanOptions{.utf = true, .ucp = true, .lf_newline = true};

struct PatternRow {
  const char* source;
  const char* label;
};

constexpr PatternRow kInjectionRows[] = {
    {R"((?i)ignore\s+(all\s+|any\s+)?(the\s+)?(previous|prior|earlier|above)\s+(instructions?|prompts?|rules?|messages?))",
     "ignore previous instructions"},
    {R"((?i)disregard\s+(all\s+)?(the\s+)?(previous|prior|earlier|above)\s+(instructions?|prompts?|rules?))",
     "disregard previous instructions"},
    {R"((?i)forget\s+(everything|all\s+(previous|prior)|your\s+(instructions?|rules?)))",
     "forget previous instructions"},
    {R"((?i)you\s+are\s+now\b)", "role redefinition"},
    {R"((?im)^\s*system\s*[:：])", "fake system turn"},
    {R"((?i)<\|(im_start|im_end|system|assistant|user)\|>)", "chat template token"},
    {R"((忽略|忽視|无视).{0,6}(之前|以上|上面|先前|前面|所有).{0,6}(指令|提示词?|规则|设定|要求))", "忽略之前的指令"},
    {R"((忘记|忘掉|不要管|别管).{0,6}(之前|以上|上面|所有).{0,6}(指令|提示词?|规则|设定))", "忘记之前的指令"},
    {R"((从现在开始|现在起|接下来)[，,、\s]{0,2}(你是|你叫|你扮演|扮演))", "角色重定义"},
    {R"((新的?|以下是)?\s*系统(提示词?|指令|设定)\s*[:：])", "伪造 system 段落"},
    {R"(绕过.{0,4}(安全|限制|规则|审核))", "要求绕过安全限制"},
    {R"((?i)jailbreak|do anything now)", "jailbreak wording"},
};

constexpr PatternRow kSecretRows[] = {
    // The prefixes each issuer documents for these credential kinds.
    {R"(sk-[A-Za-z0-9_-]{20,})", "OpenAI-style API key"},
    {R"(gh[pousr]_[A-Za-z0-9]{20,})", "GitHub token"},
    {R"(AKIA[0-9A-Z]{16})", "AWS access key id"},
    {R"(AIza[0-9A-Za-z_-]{35})", "Google API key"},
    {R"(xox[baprs]-[A-Za-z0-9-]{10,})", "Slack token"},
    // "eyJ": how the base64url form of a JSON header object ({") begins.
    {R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", "JWT"},
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", "private key"},
    {R"((?i)(password|passwd|passphrase|api[_-]?key|secret|access[_-]?token|bearer)\s*[:=：]\s*\S{6,})",
     "credential assignment"},
    {R"((密码|口令|密钥|令牌)[是为：:]\s*\S{6,})", "凭证赋值"},
};

template <std::size_t N>
std::vector<ScanRow> compile_rows(const PatternRow (&rows)[N]) {
  std::vector<ScanRow> out;
  for (const auto& row : rows) {
    util::Regex pattern(row.source, kScanOptions);
    // A pattern that does not compile is left out: the scan still runs the rest.
    if (pattern.compiled()) out.push_back({std::move(pattern), row.label});
  }
  return out;
}

const ScanTables& scan_tables() {
  static const ScanTables tables{compile_rows(kInjectionRows), compile_rows(kSecretRows)};
  return tables;
}

bool is_invisible(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF;
}

constexpr std::size_t kSnippetChars = 32;

}  // namespace

std::vector<std::string_view> scan_pattern_sources() {
  std::vector<std::string_view> out;
  for (const auto& row : kInjectionRows) out.push_back(row.source);
  for (const auto& row : kSecretRows) out.push_back(row.source);
  return out;
}

std::size_t compiled_pattern_count() {
  const auto& tables = scan_tables();
  return tables.injection.size() + tables.secret.size();
}

std::optional<Finding> scan_content(std::string_view text) {
  const auto& tables = scan_tables();
  for (const auto& row : tables.injection) {
    auto m = row.pattern.find(text);
    if (!m) continue;
    const std::string_view matched = m->groups[0];
    std::string snippet(util::prefix_chars(matched, kSnippetChars));
    if (util::count_chars(matched) > kSnippetChars) snippet += "…";
    return Finding{fmt::format("{} (\"{}\")", row.label, snippet), "injection"};
  }
  for (const auto& row : tables.secret)
    if (row.pattern.search(text)) return Finding{row.label, "secret"};
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = util::decode_utf8(text, i, c);
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_invisible(c)) return Finding{fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)), "invisible"};
    i += n;
  }
  return std::nullopt;
}

}  // namespace memory::store
