// The pi-family models files: pi's commented `models.json` and omp's
// `models.yml`. The file is the user's text and is stored as given; the check
// here is the one the model catalog also applies when it reads the file.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/agents/pi_family/auth.hpp"
#include "platform/file_read.hpp"
#include "util/utf8.hpp"
#include "util/yaml_scalar.hpp"

namespace engine::pi_family_auth {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Offered as a starting text for models.json. Its // comments pass the check because
// strip_json_comments removes them before parsing, and the // inside the baseUrl string survives
// because it lies within quotes.
constexpr std::string_view kJsonTemplate = R"T({
  "providers": {
    "my-relay": {
      "baseUrl": "https://relay.example.com/v1",
      // api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai
      "api": "openai-responses",
      // prefer an env var reference; literal keys and !command (e.g. !op read 'op://vault/item') also work
      "apiKey": "$MY_RELAY_API_KEY",
      "models": [
        {
          "id": "grok-4.6",
          "name": "Grok 4.6 (relay)",
          "reasoning": true,
          "input": ["text", "image"],
          "contextWindow": 500000,
          "maxTokens": 500000
        }
      ]
    }
  }
}
)T";

constexpr std::string_view kYamlTemplate = R"T(providers:
  my-relay:
    baseUrl: https://relay.example.com/v1
    # api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai
    api: openai-completions
    # prefer an env var reference; literal keys also work
    apiKey: $MY_RELAY_API_KEY
    models:
      - id: grok-4.6
        name: Grok 4.6 (relay)
        reasoning: true
        input: [text, image]
        contextWindow: 500000
        maxTokens: 500000
)T";

// Marks a file that parses but has the wrong structure, as opposed to PI_FAMILY_MODELS_INVALID for
// a syntax error.
constexpr std::string_view kShape = "[PI_FAMILY_MODELS_SHAPE] ";

// Deeper nesting than any models file needs; it also stops an alias that
// refers to its own ancestor.
constexpr int kMaxDepth = 256;

// Carries a conversion failure out of the recursion in to_json. It does not derive from
// std::exception, so parse_yaml needs its separate catch.
struct YamlError {
  std::string message;
};

// Rebuilds the YAML tree as ordered JSON, so one shape check serves both formats. The root has
// depth 0; a node at depth 256 is accepted and one at 257 throws.
ojson to_json(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) throw YamlError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return util::yaml_scalar_value(node);
    case YAML::NodeType::Sequence: {
      ojson out = ojson::array();
      for (const auto& item : node) out.push_back(to_json(item, depth + 1));
      return out;
    }
    case YAML::NodeType::Map: {
      ojson out = ojson::object();
      for (const auto& member : node) {
        // JSON object keys are strings, so a list or map used as a key has no equivalent. Marks
        // count from 0, hence the + 1 for the position shown to the user.
        if (!member.first.IsScalar())
          throw YamlError{fmt::format("line {}, column {}: a mapping key must be a scalar",
                                      member.first.Mark().line + 1, member.first.Mark().column + 1)};
        // The key's text is used as written, so a key 1 becomes "1". If a key comes round again,
        // the later value replaces the earlier one.
        out[member.first.Scalar()] = to_json(member.second, depth + 1);
      }
      return out;
    }
  }
  return nullptr;
}

// Both kinds of failure, the library's syntax errors and YamlError, leave here as an ordinary
// failed Result, so no exception reaches the callers.
util::Result<ojson> parse_yaml(std::string_view text) {
  auto invalid = [](const std::string& why) {
    return util::fail("[PI_FAMILY_MODELS_INVALID] models.yml is not valid YAML: " + why);
  };
  try {
    return to_json(YAML::Load(std::string(text)), 0);
  } catch (const YamlError& e) {
    return invalid(e.message);
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

// Any line and column in the parser's message refer to the text after the comments were removed.
util::Result<ojson> parse_commented_json(std::string_view text) {
  try {
    return ojson::parse(strip_json_comments(text));
  } catch (const std::exception& e) {
    return util::fail(std::string("[PI_FAMILY_MODELS_INVALID] models.json is not valid JSON: ") + e.what());
  }
}

// Checks just the parts the structure depends on: providers may be absent, and so may a provider's
// models, but what is present must have the right type. An empty models.yml becomes null and fails
// at the root, while an empty models.json already fails to parse.
util::Status check_shape(const ojson& root) {
  if (!root.is_object()) return util::fail(fmt::format("{}root must be a mapping", kShape));
  auto providers = root.find("providers");
  if (providers == root.end()) return {};
  if (!providers->is_object())
    return util::fail(fmt::format("{}providers must be a mapping (providerId → config)", kShape));
  for (auto& [id, provider] : providers->items()) {
    if (!provider.is_object()) return util::fail(fmt::format("{}providers.{} must be a mapping", kShape, id));
    auto models = provider.find("models");
    if (models == provider.end()) continue;
    if (!models->is_array()) return util::fail(fmt::format("{}providers.{}.models must be a list", kShape, id));
    for (std::size_t i = 0; i < models->size(); ++i) {
      const auto& model = (*models)[i];
      // The tests below run from left to right, so the iterator is dereferenced once it is known
      // to point at a member. For models [{"id": "a"}, {"id": 5}] the message names models[1].
      auto model_id = model.is_object() ? model.find("id") : model.end();
      if (!model.is_object() || model_id == model.end() || !model_id->is_string())
        return util::fail(fmt::format("{}providers.{}.models[{}] needs a string id", kShape, id, i));
    }
  }
  return {};
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // The escaped character is copied along with its backslash, so the quote in \" does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto end = text.find('\n', i + 2);
      if (end == std::string_view::npos) break;
      i = end - 1;  // the line feed itself is copied next
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Stops on the closing slash; the loop's own increment then steps past it.
      i = end + 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

util::Result<fs::path> models_file_path(const fs::path& agent_folder, std::string_view engine) {
  if (engine == "pi") return agent_folder / "models.json";
  if (engine == "omp") return agent_folder / "models.yml";
  return util::fail("[PI_FAMILY_AUTH_ENGINE] unsupported engine: " + std::string(engine));
}

std::string_view models_template(std::string_view engine) { return engine == "omp" ? kYamlTemplate : kJsonTemplate; }

// Returns the parsed tree as well as the verdict, so a reader need not parse the text twice.
util::Result<ojson> validate_models_config(std::string_view engine, std::string_view text) {
  auto root = TRY(engine == "omp" ? parse_yaml(text) : parse_commented_json(text));
  TRY(check_shape(root));
  return root;
}

// A missing file is not an error: the result then reports exists as false and still carries the
// template.
util::Result<pi_family::ModelsConfigReadResult> pi_family_models_config_read(std::string_view engine) {
  auto folder = TRY(agent_home(engine));
  auto path = TRY(models_file_path(folder, engine));
  pi_family::ModelsFileInfo file{path.string(), engine == "omp" ? "yaml" : "json", false};
  auto bytes = platform::file_read::read_optional_file(path, platform::file_read::kMaxRecordBytes);
  // The result has two layers: the outer one fails when reading fails, and the inner optional is
  // empty when there is no file.
  if (!bytes) return util::fail("[PI_FAMILY_MODELS_READ] " + bytes.error());
  if (*bytes && !util::valid_utf8(**bytes))
    return util::fail(fmt::format("[PI_FAMILY_MODELS_READ] read {}: not valid UTF-8", path.string()));
  // Taken from the read itself, so the flag agrees with the content. It has to be set before file
  // and bytes are moved into the call below.
  file.exists = bytes->has_value();
  return pi_family::models_config_read_result(
      std::move(file), std::move(*bytes), std::string(models_template(engine)),
      [&](std::string_view text) -> util::Result<nlohmann::json> {
        // The result takes plain JSON, whose objects sort their keys, so the file's order ends
        // with this conversion.
        return nlohmann::json(TRY(validate_models_config(engine, text)));
      });
}

util::Status pi_family_models_config_write(std::string_view engine, std::string_view text) {
  auto folder = TRY(agent_home(engine));
  // Checked before anything is written, so a rejected text leaves the existing file as it was. The
  // parsed tree is discarded and the caller's text is written, which keeps its comments and
  // layout.
  TRY(validate_models_config(engine, text));
  auto path = TRY(models_file_path(folder, engine));
  return write_file_atomic(path, text);
}

}  // namespace engine::pi_family_auth
