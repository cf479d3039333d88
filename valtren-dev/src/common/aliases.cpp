/*
 * Registers shorthand options that stand for other settings. Each registration pairs an option and
 * one value with a function that writes the settings into a YAML node. The parser's mode decides
 * what is registered: fp16 exists in all modes with different contents, the integer switches only
 * outside training, and no-shuffle, best-deep and task only in training.
 */
#include "common/config_parser.h"

#include "common/option_text.h"

#include <string>
#include <vector>

namespace valtren {

namespace {

// Fragments hold reals as their YAML text, so they read the same whatever the emitter's precision.
YAML::Node real(double value) {
  return YAML::Node(cli::floatOptionText(value));
}

YAML::Node reals(const std::vector<float>& values) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for(float value : values)
    seq.push_back(cli::floatOptionText(value));
  return seq;
}

// The two flags are independent, so four presets share one fill function.
struct TaskPreset {
  const char* name;
  bool big;
  bool prenorm;
};

// The big form doubles the embedding, feed-forward and head numbers and halves warmup and decay.
// Change width and heads together: 512 / 8 and 1024 / 16 both leave 64 dimensions per head.
void fillTaskPreset(YAML::Node& config, const TaskPreset& preset) {
  config["type"] = "transformer";
  config["enc-depth"] = 6;
  config["dec-depth"] = 6;
  config["dim-emb"] = preset.big ? 1024 : 512;
  config["tied-embeddings-all"] = true;
  config["transformer-dim-ffn"] = preset.big ? 4096 : 2048;
  config["transformer-heads"] = preset.big ? 16 : 8;
  // prenorm takes the "n" out of the postprocess steps and puts it into preprocess; the "n" in
  // postprocess-top is then added as well, and the other presets leave that key unset.
  config["transformer-postprocess"] = preset.prenorm ? "da" : "dan";
  config["transformer-preprocess"] = preset.prenorm ? "n" : "";
  if(preset.prenorm)
    config["transformer-postprocess-top"] = "n";
  config["transformer-ffn-activation"] = "relu";
  config["transformer-dropout"] = real(0.1);
  config["learn-rate"] = real(preset.big ? 0.0002 : 0.0003);
  config["cost-type"] = "ce-mean-words";
  config["lr-warmup"] = preset.big ? 8000 : 16000;
  config["lr-decay-inv-sqrt"] = preset.big ? 8000 : 16000;
  config["label-smoothing"] = real(0.1);
  config["clip-norm"] = 0;
  config["sync-sgd"] = true;
  config["exponential-smoothing"] = real(0.0001);
  config["max-length"] = 100;
  config["mini-batch-fit"] = true;
  config["mini-batch"] = 1000;
  config["maxi-batch"] = 1000;
  config["workspace"] = preset.big ? 13000 : 9500;
  // Only the second value depends on the size; the order within the list matters, as the entries
  // have no names.
  config["optimizer-params"] = reals({0.9f, preset.big ? 0.998f : 0.98f, 1e-9f});
  config["beam-size"] = 8;
  config["valid-mini-batch"] = preset.big ? 8 : 16;
  config["normalize"] = real(1.0);
}

}  // namespace

void ConfigParser::registerAliases(cli::CLIWrapper& cli) {
  const bool training = mode_ == ParserMode::training;

  // The function holds its own copy of the flag, so it does not depend on this local variable when
  // it runs.
  cli.alias("fp16", "true", [training](YAML::Node& config) {
    if(training) {
      config["precision"] = std::vector<std::string>({"float16", "float32", "float32"});
      config["cost-scaling"] = std::vector<std::string>({"7", "2000", "2", "0.05", "10", "1"});
    } else {
      config["precision"] = std::vector<std::string>({"float16"});
    }
  });

  if(!training) {
    // Each integer switch stands for the gemm-precision value of its name, "optimize" for int16.
    const std::pair<const char*, const char*> switches[] = {
        {"int16", "int16"},
        {"optimize", "int16"},
        {"int8", "int8"},
        {"int8Alpha", "int8Alpha"},
        {"int8shift", "int8shift"},
        {"int8shiftAlpha", "int8shiftAlpha"},
        {"int8shiftAll", "int8shiftAll"},
        {"int8shiftAlphaAll", "int8shiftAlphaAll"},
    };
    for(const auto& [key, precision] : switches) {
      // A named copy is needed because lambdas cannot capture structured bindings before C++20; it
      // also gives each function its own string.
      std::string value = precision;
      cli.alias(key, "true", [value](YAML::Node& config) { config["gemm-precision"] = value; });
    }
    // Everything below is for training alone.
    return;
  }

  cli.alias("no-shuffle", "true", [](YAML::Node& config) { config["shuffle"] = "none"; });

  // Unlike the task presets this sets neither "type" nor "lr-warmup", so those keep whatever value
  // they otherwise have.
  cli.alias("best-deep", "true", [](YAML::Node& config) {
    config["layer-normalization"] = true;
    config["tied-embeddings"] = true;
    config["enc-type"] = "alternating";
    config["enc-cell-depth"] = 2;
    config["enc-depth"] = 4;
    config["dec-cell-base-depth"] = 4;
    config["dec-cell-high-depth"] = 2;
    config["dec-depth"] = 4;
    config["skip"] = true;
    config["learn-rate"] = real(0.0003);
    config["cost-type"] = "ce-mean-words";
    config["lr-decay-inv-sqrt"] = 16000;
    config["label-smoothing"] = real(0.1);
    config["clip-norm"] = 0;
    config["sync-sgd"] = true;
    config["exponential-smoothing"] = real(0.0001);
    config["mini-batch-fit"] = true;
    config["mini-batch"] = 1000;
    config["maxi-batch"] = 1000;
  });

  const TaskPreset presets[] = {
      {"transformer-base", false, false},
      {"transformer-big", true, false},
      {"transformer-base-prenorm", false, true},
      {"transformer-big-prenorm", true, true},
  };
  // One option with four values: the value given to task picks the preset. Each function keeps a
  // copy, since the array ends with this call.
  for(const TaskPreset& preset : presets)
    cli.alias("task", preset.name, [preset](YAML::Node& config) { fillTaskPreset(config, preset); });
}

}  // namespace valtren
