/*
 * Declares the command-line options of one run mode and thereby fills the configuration node with
 * that mode's defaults. The constructor selects the groups; each group method sets the help
 * heading, adds its options through CLIWrapper and, apart from the general group, puts the
 * previous heading back. Helper methods hold option sets that several modes share; they add to the
 * current group and consult mode_ where defaults differ. Values arrive later, through the
 * callbacks installed here. The library throws on a name declared twice, so groups registered for
 * the same mode must not share a long or short name.
 */
#include "common/config_parser.h"

#include "common/logging.h"


#include <string>
#include <vector>

namespace valtren {

namespace {
using Texts = std::vector<std::string>;
}  // namespace

// While members are initialised, cli_ only takes a reference to config_. The first write to the
// node happens in the body, where both config_ and mode_ are ready; the registration methods need
// both.
ConfigParser::ConfigParser(ParserMode mode)
    : cli_(config_, "Valtren: fast neural machine translation engine", "General options", ""), mode_(mode) {
  registerGeneralGroup(cli_);
  registerModelGroup(cli_);
  // One parser serves one mode, because modes reuse names with different meanings: "normalize" is
  // a number for validation and translation but a flag for scoring, and "-o" is the optimizer in
  // training but the output elsewhere. Training takes two groups, so the names of those two must
  // differ from each other.
  switch(mode_) {
    case ParserMode::training:
      registerTrainingGroup(cli_);
      registerValidationGroup(cli_);
      break;
    case ParserMode::translation: registerTranslationGroup(cli_); break;
    case ParserMode::scoring: registerScoringGroup(cli_); break;
    case ParserMode::embedding: registerEmbeddingGroup(cli_); break;
    default: ABORT("wrong CLI mode");
  }
  // Aliases come last: CLIWrapper::alias aborts when the option it refers to has not been defined
  // yet.
  registerAliases(cli_);
}

// The old group is not kept here, so "General options" stays current afterwards and is the heading
// the later groups return to.
void ConfigParser::registerGeneralGroup(cli::CLIWrapper& cli) {
  cli.changeGroup("General options");

  // Flags declared without a value start as false in the node. A bare "--authors" is completed to
  // "--authors true" by CLIWrapper::parse. A following word without a leading dash is taken as the
  // flag's value: "--quiet no" sets false, while "--quiet file.txt" is a parse error.
  cli.add<bool>("--authors", "Print the list of authors and exit");
  cli.add<bool>("--cite", "Print the citation text and exit");
  // Three cases can be told apart in the node: an empty text when the option is absent, "basic"
  // when it stands alone, and the given text otherwise, such as "all".
  cli.implicitValue(cli.add<std::string>("--build-info",
                                         "Print the build options and exit; 'all' adds the advanced ones"),
                    "basic");
  cli.add<Texts>("--config,-c", "Configuration file(s); a later file overrides the values of an earlier one");
  // The default depends on the mode: 512 MB for translation and 2048 MB for training, scoring and
  // embedding. The help shows the number that applies to the mode being registered.
  cli.add<uint64_t>("--workspace,-w",
                    "Work space to preallocate, in MB",
                    mode_ == ParserMode::translation ? 512 : 2048);
  // Without a default the node holds an empty text. processPaths skips empty scalars, so an unused
  // --log is not turned into a path when the tree is made absolute.
  cli.add<std::string>("--log", "Write log output to this file");
  cli.add<std::string>("--log-level",
                       "Set verbosity level of logging: trace, debug, info, warn, err(or), critical, off",
                       "info");
  cli.add<std::string>("--log-time-zone", "Time zone of the date shown in log lines");
  cli.add<bool>("--quiet", "No logging to standard error; logging to files continues");
  cli.add<bool>("--quiet-translation", "No logging during translation");
  // The unset value is the 0 of an empty uint64_t, which the help defines as a random seed.
  // Leaving the option out and giving 0 therefore put the same value in the node; only the entry's
  // source differs.
  cli.add<uint64_t>("--seed", "Seed for all random number generators; 0 means seeded randomly");
  cli.add<float>("--clip-gemm", "When not 0, clip the inputs of matrix products to plus or minus this value");
  cli.add<bool>("--interpolate-env-vars", "Paths may name environment variables in the form ${VAR_NAME}");
  cli.add<bool>("--relative-paths", "All paths are relative to the location of the configuration file");
  // As with --build-info, an empty text means the option was not given, and the bare form stands
  // for "full".
  cli.implicitValue(cli.add<std::string>("--dump-config",
                                         "Print the current (modified) configuration to standard output and exit. "
                                         "Possible values: full, minimal, expand"),
                    "full");
  // Outside training the key "sigterm" does not exist in the node at all, so code shared between
  // modes has to expect its absence.
  if(mode_ == ParserMode::training)
    cli.add<std::string>("--sigterm",
                         "What to do on the termination signal: save-and-exit or exit-immediately",
                         "save-and-exit");
}

// Registered for each mode, right after the general options. Most entries describe the network and
// keep the same defaults in all modes; mode_ matters for the way model files are named, for memory
// mapping and for the training-only rates at the end.
void ConfigParser::registerModelGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Model options");

  // The key and its type change with the mode: translation has a list under "models", the other
  // modes a single text under "model". Both accept "-m", and both keys are in pathOptionNames, so
  // either form is treated as paths.
  if(mode_ == ParserMode::translation) {
    cli.add<Texts>("--models,-m", "Paths to model(s) to be loaded. Supported file extensions: .npz, .bin");
  } else {
    cli.add<std::string>("--model,-m",
                         "Path prefix of the model to save or resume. Supported file extensions: .npz, .bin",
                         "model.npz");
    if(mode_ == ParserMode::training)
      cli.add<std::string>("--pretrained-model", "Path prefix of a pre-trained model whose weights initialise the model");
  }
  if(mode_ == ParserMode::translation)
    cli.add<bool>("--model-mmap", "Memory-map the model file when loading it (CPU only)");

  cli.add<bool>("--ignore-model-config", "Ignore the model configuration stored in the model file");
  cli.add<std::string>("--type", "Model type: ostrak, pellorin, s2s, multi-s2s, transformer", "ostrak");
  // A list given on the command line replaces the default as a whole, because the callback clears
  // the holder first. "--dim-vocabs 32000" leaves the one-element list [32000], not [32000, 0].
  cli.add<std::vector<int>>("--dim-vocabs",
                            "Maximum number of vocabulary items by rank, one per vocabulary; 0 uses all items",
                            {0, 0});
  cli.add<int>("--dim-emb", "Size of embedding vector", 512);
  cli.add<int>("--lemma-dim-emb", "Re-embedding dimension of the lemma in factored vocabularies", 0);
  cli.add<int>("--dim-rnn", "Size of rnn hidden state", 1024);

  cli.add<std::string>("--enc-type",
                       "Type of encoder RNN : bidirectional, bi-unidirectional, alternating (s2s)",
                       "bidirectional");
  cli.add<std::string>("--enc-cell", "Type of RNN cell: gru, lstm, tanh (s2s)", "gru");
  cli.add<int>("--enc-cell-depth", "Number of transitional cells in encoder layers (s2s)", 1);
  cli.add<int>("--enc-depth", "Number of encoder layers (s2s)", 1);
  cli.add<std::string>("--dec-cell", "Type of decoder RNN cell: gru, lstm, tanh (s2s)", "gru");
  cli.add<int>("--dec-cell-base-depth", "Number of transitional cells in first decoder layer (s2s)", 2);
  cli.add<int>("--dec-cell-high-depth", "Number of transitional cells in next decoder layers (s2s)", 1);
  cli.add<int>("--dec-depth", "Number of decoder layers (s2s)", 1);
  cli.add<bool>("--skip", "Use skip connections (s2s)");
  cli.add<bool>("--layer-normalization", "Enable layer normalization");
  cli.add<bool>("--right-left", "Train a right-to-left model");
  // An explicit empty list puts an empty sequence in the node, just as leaving the default out
  // would; it only makes the option register an (empty) default text for the help.
  cli.add<Texts>("--input-types",
                 "Provide type of input data if different than 'sequence'. Possible values: sequence, class, "
                 "alignment, weight. You need to provide one type per input file (if --train-sets) or per TSV "
                 "field (if --tsv).",
                 {});
  cli.add<bool>("--best-deep", "Use the preset deep recurrent configuration (s2s)");

  cli.add<bool>("--tied-embeddings", "Tie the target embeddings and the output-layer embeddings");
  cli.add<bool>("--tied-embeddings-src", "Tie the source and target embeddings");
  cli.add<bool>("--tied-embeddings-all", "Tie all embedding layers and the output layer");
  cli.add<bool>("--output-omit-bias", "Do not use a bias vector in decoder output layer");
  cli.add<int>("--transformer-heads", "Number of heads in multi-head attention (transformer)", 8);
  cli.add<bool>("--transformer-no-projection", "No linear projection after multi-head attention (transformer)");
  cli.add<bool>("--transformer-pool",
                "Pool the encoder states instead of using cross attention; the first encoder state is selected");
  cli.add<int>("--transformer-dim-ffn", "Size of the position-wise feed-forward network (transformer)", 2048);
  cli.add<int>("--transformer-ffn-depth", "Depth of the feed-forward filters (transformer)", 2);
  cli.add<std::string>("--transformer-ffn-activation", "Activation between filters: swish or relu (transformer)", "swish");
  cli.add<int>("--transformer-dim-aan", "Size of the feed-forward network in the average attention network (AAN)", 2048);
  cli.add<int>("--transformer-aan-depth", "Depth of the filter in the AAN", 2);
  cli.add<std::string>("--transformer-aan-activation", "Activation between the AAN filters: swish or relu", "swish");
  cli.add<bool>("--transformer-aan-nogate", "No gate in the AAN");
  cli.add<std::string>("--transformer-decoder-autoreg",
                       "Autoregressive layer of the decoder: self-attention or average-attention",
                       "self-attention");
  // List options take the following words up to the next option, so "--transformer-tied-layers 1 1
  // 2 2" stores [1, 1, 2, 2]. Each element goes through the uint64_t reader; a single bad or
  // negative number refuses the whole list.
  cli.add<std::vector<uint64_t>>("--transformer-tied-layers", "Decoder layers that share their parameters");
  cli.add<std::string>("--transformer-guided-alignment-layer",
                       "Layer used for guided-alignment training: last or a layer number",
                       "last");
  // The operations form one text of letters, not a list. No default is given here, so the node
  // holds an empty text that names no operation, while the default "dan" of
  // --transformer-postprocess names three.
  cli.add<std::string>("--transformer-preprocess",
                       "Operation before each transformer layer: d = dropout, a = add, n = normalize");
  cli.add<std::string>("--transformer-postprocess-emb",
                       "Operation after the embedding layer: d = dropout, a = add, n = normalize",
                       "d");
  cli.add<std::string>("--transformer-postprocess",
                       "Operation after each transformer layer: d = dropout, a = add, n = normalize",
                       "dan");
  cli.add<std::string>("--transformer-postprocess-top",
                       "Final operation after the whole transformer stack: d = dropout, a = add, n = normalize. "
                       "The optional skip connection with 'a' by-passes the entire stack.",
                       "");
  cli.add<bool>("--transformer-train-position-embeddings",
                "Train positional embeddings instead of using static sinusoidal embeddings");
  cli.add<bool>("--transformer-depth-scaling",
                "Scale down the weight initialisation in the layers by 1 / sqrt(depth)");

  cli.add<std::string>("--bert-mask-symbol", "Masking symbol for BERT masked-LM training", "[MASK]");
  cli.add<std::string>("--bert-sep-symbol", "Sentence separator symbol for BERT next sentence prediction training", "[SEP]");
  cli.add<std::string>("--bert-class-symbol", "Class symbol BERT classifier training", "[CLS]");
  // The help prints this default through a text stream as 0.15, whereas the node receives the text
  // that floatOptionText makes of the float.
  cli.add<float>("--bert-masking-fraction", "Fraction of masked out tokens during training", 0.15f);
  // On by default, so the bare option changes nothing. Switching it off takes an explicit text, as
  // in "--bert-train-type-embeddings false".
  cli.add<bool>("--bert-train-type-embeddings",
                "Train bert type embeddings, set to false to use static sinusoidal embeddings",
                true);
  cli.add<int>("--bert-type-vocab-size", "Size of BERT type vocab (sentence A and B)", 2);

  // These rates matter only while parameters are updated, so the other modes do not get the keys.
  // Apart from the warm-up count, they are declared without a default and start at 0, which for
  // the dropout and dropping rates means the feature is off.
  if(mode_ == ParserMode::training) {
    cli.add<float>("--dropout-rnn", "Scaling dropout along rnn layers and time (0 = no dropout)");
    cli.add<float>("--dropout-src", "Dropout of source words (0 = no dropout)");
    cli.add<float>("--dropout-trg", "Dropout of target words (0 = no dropout)");
    cli.add<float>("--grad-dropping-rate", "Gradient dropping rate (0 = no gradient dropping)");
    cli.add<float>("--grad-dropping-momentum", "Momentum decay rate of gradient dropping, 0.0 to 1.0");
    cli.add<uint64_t>("--grad-dropping-warmup", "Number of steps at the start without gradient dropping", 100);
    cli.add<float>("--transformer-dropout", "Dropout between transformer layers (0 = no dropout)");
    cli.add<float>("--transformer-dropout-attention", "Dropout on transformer attention (0 = no dropout)");
    cli.add<float>("--transformer-dropout-ffn", "Dropout in the transformer feed-forward filter (0 = no dropout)");
  }

  // Back to the group that was current on entry. Without this, options added afterwards would
  // appear under the model heading in the help.
  cli.changeGroup(previous);
}

// The largest group, registered for training only. It also pulls in the shared helpers for
// lengths, TSV input, devices and batching, and the quantisation and ULR sets, which no other mode
// registers.
void ConfigParser::registerTrainingGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Training options");

  cli.add<std::string>("--cost-type", "Optimization criterion: ce-mean, ce-mean-words, ce-sum, perplexity", "ce-sum");
  cli.add<std::string>("--multi-loss-type", "How to accumulate multi-objective losses: sum, scaled, mean", "sum");
  cli.add<bool>("--unlikelihood-loss", "Use word-level weights as indicators for sequence-level unlikelihood training");
  cli.add<bool>("--overwrite", "No checkpoints: only the main model file is overwritten with the last checkpoint");
  cli.add<bool>("--no-reload", "Do not load an existing model named by --model");
  cli.add<Texts>("--train-sets,-t", "Paths to the training corpora: source target");
  cli.add<Texts>("--vocabs,-v",
                 "Paths to the vocabularies of --train-sets; when not given, source.{yml,json} and "
                 "target.{yml,json} are looked for and created when missing");
  cli.add<std::vector<float>>("--sentencepiece-alphas", "SentencePiece sampling factor of each vocabulary, in order");
  cli.add<std::string>("--sentencepiece-options", "Options passed through to the SentencePiece trainer");
  cli.add<uint64_t>("--sentencepiece-max-lines",
                    "Number of lines sampled from all data to train a SentencePiece vocabulary; 0 uses all lines",
                    2000000);
  // The two deprecated options take plain counts, while --after takes a count with a unit. It has
  // to be a text: the uint64_t reader would stop at the letters of "10Gt" and refuse the value.
  // Its default "0e" is zero epochs, meaning no limit. Each of the three has its own key, and
  // setting one does not alter the others here.
  cli.add<uint64_t>("--after-epochs,-e", "Deprecated: finish after this many epochs, 0 is no limit (use --after Ne)");
  cli.add<uint64_t>("--after-batches", "Deprecated: finish after this many updates, 0 is no limit (use --after Nu)");
  cli.add<std::string>("--after,-a",
                       "Finish after this many training units, 0 is no limit: e epochs, t target labels, u updates; "
                       "multipliers as in 10Gt or 100Ku",
                       "0e");
  // Kept as text for the sake of the unit suffix. This method does not check the form, so a
  // malformed frequency passes the command line and has to be handled where the text is read.
  cli.add<std::string>("--disp-freq", "Log progress every N updates (suffix t: every N target labels)", "1000u");
  cli.add<uint64_t>("--disp-first", "Log progress for each of the first N updates");
  // Starts as true, so turning the counts off needs "--disp-label-counts false".
  cli.add<bool>("--disp-label-counts", "Show label counts when logging the loss", true);
  cli.add<std::string>("--save-freq", "Save the model every N updates (suffix t: target labels)", "10000u");
  // Two texts by default, shown in the help as "1e,0". Giving only one value, as in
  // "--logical-epoch 2e", leaves a list with one element, so code that reads the display width has
  // to look at the length first.
  cli.add<Texts>("--logical-epoch",
                 "Logical epoch as a multiple of data epochs (1e), updates (100Ku) or labels (1Gt); the second "
                 "value is the width of the fractional display",
                 {"1e", "0"});

  // The helpers do not change the group, so their options are listed under "Training options" here
  // and under the heading of the other modes when called from there.
  registerLengthOptions(cli);
  registerTsvOptions(cli);

  cli.add<std::string>("--shuffle",
                       "data: shuffle the data and the sorted batches; batches: read the data in order into batches "
                       "and shuffle the batches; none: no shuffling (exact reading order also needs "
                       "--maxi-batch-sort none)",
                       "data");
  // This flag sets only its own key. The text under "shuffle" stays at "data" as far as this
  // registration goes, so whoever reads the node has to consider both keys.
  cli.add<bool>("--no-shuffle", "Deprecated shortcut for --shuffle none");
  cli.add<bool>("--no-restore-corpus", "Do not restore the corpus state when training restarts");
  // "-T" and the "-t" of --train-sets differ only in case, and the library tells them apart.
  cli.add<std::string>("--tempdir,-T", "Directory of temporary (shuffled) files and of the corpus database", "/tmp");
  // An empty text means no database, the bare option means "temporary", and other texts are a
  // path. processPaths knows the word "temporary" under this key and keeps it, so the implicit
  // text must stay the same as the one compared there.
  cli.implicitValue(cli.add<std::string>("--sqlite",
                                         "Keep the training corpus in an sqlite3 database: temporary, or a path for "
                                         "persistent storage"),
                    "temporary");
  cli.add<bool>("--sqlite-drop", "Drop existing tables of the sqlite3 database");

  registerDeviceOptions(cli);
  registerBatchingOptions(cli);

  cli.add<std::string>("--optimizer,-o", "Optimization algorithm: sgd, adagrad, adam", "adam");
  // No default is shown and the list starts empty, so an empty list means that no parameters were
  // given, whichever optimizer is chosen.
  cli.add<std::vector<float>>("--optimizer-params",
                              "Parameters of the optimizer, such as the betas of adam; adjusted to "
                              "--mini-batch-words-ref when that is given");
  // A float rather than a count, because fractions are allowed: 0.5 uses half of each batch per
  // update, 2 gathers two batches.
  cli.add<float>("--optimizer-delay",
                 "Number of batches between updates; 1 is no delay, fractions use part of each batch",
                 1.f);
  cli.add<bool>("--sync-sgd", "Synchronous instead of asynchronous SGD on several GPUs");
  cli.add<float>("--learn-rate,-l", "Learning rate; adjusted to --mini-batch-words-ref when that is given", 0.0001f);
  cli.add<bool>("--lr-report", "Report the learning rate at each update");
  cli.add<float>("--lr-decay", "Per-update decay factor of the learning rate; 0 disables");
  cli.add<std::string>("--lr-decay-strategy",
                       "Strategy for learning rate decaying: epoch, batches, stalled, epoch+batches, epoch+stalled",
                       "epoch+stalled");
  // The help shows this default as "10,1". The strategies are described by name in
  // --lr-decay-strategy, and the numbers here follow in a separate list, so a change of strategy
  // may also need a change of this list.
  cli.add<std::vector<uint64_t>>("--lr-decay-start",
                                 "First numbers of (epoch, batches, stalled) validations at which decaying starts",
                                 {10, 1});
  cli.add<uint64_t>("--lr-decay-freq", "Decay interval in batches for the strategy batches", 50000);
  cli.add<bool>("--lr-decay-reset-optimizer", "Reset the running statistics of the optimizer whenever the rate decays");
  cli.add<bool>("--lr-decay-repeat-warmup", "Repeat the warm-up whenever the rate decays");
  cli.add<Texts>("--lr-decay-inv-sqrt",
                 "Decrease the learning rate as N / sqrt(batches) from batch N on (suffix t or e: target labels or "
                 "epochs); a second value sets the starting point, by default the first",
                 {"0"});
  cli.add<std::string>("--lr-warmup", "Raise the learning rate linearly over the first N batches (suffix t: target labels)", "0");
  cli.add<float>("--lr-warmup-start-rate", "Start value of the learning-rate warm-up");
  cli.add<bool>("--lr-warmup-cycle", "Cyclic learning-rate warm-up");
  cli.add<bool>("--lr-warmup-at-reload", "Repeat the warm-up after interrupted training");

  cli.add<double>("--label-smoothing", "Epsilon for label smoothing (0 to disable)");
  cli.add<double>("--factor-weight", "Weight for loss function for factors (factored vocab only) (1 to disable)", 1.0);
  cli.add<float>("--clip-norm", "Clip the gradient norm to this value; 0 disables", 1.f);
  // Absent, the factor is 0 and smoothing is off. The bare option yields 0.0001, because the
  // implicit text goes through the float reader like a typed value, and "--exponential-smoothing
  // 0.001" overrides it.
  cli.implicitValue(cli.add<float>("--exponential-smoothing",
                                   "Smoothing factor of the smoothed parameter copy used for validation and saving; 0 "
                                   "disables; adjusted to --mini-batch-words-ref",
                                   0.f),
                    "1e-4");
  // A text serves all three uses: a path, the index of a TSV field, or the word "none" for no
  // guided alignment. An absent option is therefore recognised by "none" here and not by an empty
  // text.
  cli.add<std::string>("--guided-alignment",
                       "Path to a file with word alignments. Use guided alignment to guide attention or 'none'. If "
                       "--tsv it specifies the index of a TSV field that contains the alignments (0-based)",
                       "none");
  cli.add<std::string>("--guided-alignment-cost",
                       "Cost type for guided alignment: ce (cross-entropy), mse (mean square error), mult "
                       "(multiplication)",
                       "mse");
  cli.add<double>("--guided-alignment-weight", "Weight for guided alignment cost", 0.1);
  cli.add<std::string>("--data-weighting",
                       "Path to a file with sentence or word weights. If --tsv it specifies the index of a TSV field "
                       "that contains the weights (0-based)");
  cli.add<std::string>("--data-weighting-type", "Processing level for data weighting: sentence, word", "sentence");
  cli.add<Texts>("--embedding-vectors", "Paths to files of custom source and target embedding vectors");
  cli.add<bool>("--embedding-normalization", "Normalize the custom embedding vectors to the range -1 to 1");
  cli.add<bool>("--embedding-fix-src", "Keep the source embeddings fixed, in all encoders");
  cli.add<bool>("--embedding-fix-trg", "Keep the target embeddings fixed, in all decoders");
  cli.add<bool>("--fp16", "Shortcut for mixed-precision training with float16 and cost scaling");
  // Training stores three element types in the order named in the help. The inference modes
  // declare the same key with one element, so the length of this list depends on the mode.
  cli.add<Texts>("--precision",
                 "Element types for the forward and backward pass, the optimisation and saving",
                 {"float32", "float32", "float32"});
  // The bare option expands to six separate texts, one for each parameter named in the help. They
  // are kept as texts: a numeric list would refuse "7.f", since the float reader stops at the
  // trailing letter. Without the option the list is empty, which tells "not given" from "given
  // with defaults".
  cli.implicitValue(cli.add<Texts>("--cost-scaling",
                                   "Dynamic cost scaling: power of 2, scaling window, scaling factor, tolerance, "
                                   "range, minimum factor"),
                    "7.f 2000 2.f 0.05f 10 1.f");
  cli.add<bool>("--normalize-gradient", "Multiply the gradient by the number of devices over the total labels");
  // Works like --cost-scaling: the bare option stores the two texts "0.3f" and "0.0f", the margin
  // and the normalization factor, while an empty list means the ranker was not asked for.
  cli.implicitValue(cli.add<Texts>("--train-embedder-rank",
                                   "Override model configuration and train a embedding similarity ranker with the "
                                   "model encoder, parameters encode margin and an optional normalization factor"),
                    "0.3f 0.0f");
  cli.add<bool>("--multi-node", "Asynchronous multi-node training through MPI (synchronous together with --sync-sgd)");
  // On by default even without --multi-node; the two flags are stored independently.
  // "--multi-node-overlap false" switches it off.
  cli.add<bool>("--multi-node-overlap", "Overlap model computation with MPI communication", true);

  registerQuantizationOptions(cli);
  registerUlrOptions(cli);

  // A list, so several presets may be named in one option. The texts are stored as given, without
  // a check against the names in the help.
  cli.add<Texts>("--task",
                 "Use a preset: transformer-base, transformer-big, transformer-base-prenorm, transformer-big-prenorm");

  cli.changeGroup(previous);
}

// Registered beside the training group, for training only. It repeats several names of the
// translation group, such as --beam-size, --normalize and --n-best, for the translator that runs
// during validation. That is possible because the translation group is not registered in the same
// parser; adding the two together would make the library throw.
void ConfigParser::registerValidationGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Validation set options");

  cli.add<Texts>("--valid-sets", "Paths to the validation corpora: source target");
  // Validation and saving have separate frequencies with the same default, "10000u", so by default
  // both fall on the same updates. Changing one does not move the other.
  cli.add<std::string>("--valid-freq", "Validate every N updates (suffix t: target labels)", "10000u");
  cli.add<Texts>("--valid-metrics",
                 "Metric to use during validation: cross-entropy, ce-mean-words, perplexity, valid-script, "
                 "translation, bleu, bleu-detok (deprecated, same as bleu), bleu-segmented, chrf. Multiple metrics "
                 "can be specified",
                 {"cross-entropy"});
  cli.add<bool>("--valid-reset-stalled", "Reset all stalled validation metrics when training restarts");
  cli.add<uint64_t>("--early-stopping",
                    "Stop when the first validation metric has not improved for N consecutive validations",
                    10);
  cli.add<uint64_t>("--beam-size,-b", "Beam size of the validating translator", 12);
  // With the default 0 the divisor is pow(length, 0) = 1 and scores stay as they are. The bare
  // option gives 1, dividing by the length. A value of 0.5 at length 16 divides by 4.
  cli.implicitValue(cli.add<float>("--normalize,-n",
                                   "Divide the translation score by pow(translation length, arg)",
                                   0.f),
                    "1");
  // A factor of 3 allows a source of 20 tokens at most 60 target tokens.
  cli.add<float>("--max-length-factor", "Maximum target length as the source length times this factor", 3.f);
  cli.add<float>("--word-penalty", "Subtract (arg * translation length) from the translation score");
  cli.add<bool>("--allow-unk", "Allow unknown words in the translation");
  cli.add<bool>("--n-best", "Produce an n-best list");
  cli.add<bool>("--word-scores", "Word-level scores, one per subword unit, never normalised");
  cli.add<int>("--valid-mini-batch", "Size of mini-batch used during validation", 32);
  cli.add<uint64_t>("--valid-max-length",
                    "Maximum length of a sentence of a validation pair; longer sentences are cropped",
                    1000);
  cli.add<std::string>("--valid-script-path",
                       "External validation script that prints one score to standard output; with translation "
                       "validation it receives the translation file as its first argument");
  cli.add<Texts>("--valid-script-args", "Further arguments, placed between the script path and the translation file");
  // The parameters use bare braces, so interpolateEnvVars does not touch them: it reacts only to
  // "${". A path may contain both, as in "${OUT}/valid.{U}.txt".
  cli.add<std::string>("--valid-translation-output",
                       "Path, or path template, of the stored translation. Template parameters: {E} for epoch; {B} "
                       "for No. of batches within epoch; {U} for total No. of updates; {T} for total No. of tokens "
                       "seen.");
  cli.add<bool>("--keep-best", "Keep the best model of each validation metric");
  cli.add<std::string>("--valid-log", "Write the validation scores to this file");

  cli.changeGroup(previous);
}

// The inference counterpart of the training group. Its options share the names of the validation
// translator where the meaning is the same, and the helpers called below take their translation
// defaults from mode_.
void ConfigParser::registerTranslationGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Translator options");

  // "stdin" here and "stdout" below are reserved words rather than file names. Both keys are path
  // options, and interpolateEnvVars and makePathsAbsolute return exactly these two words
  // untouched; other default words would be rewritten into paths.
  cli.add<Texts>("--input,-i", "Paths to input file(s), stdin by default", {"stdin"});
  cli.add<std::string>("--output,-o", "Path of the output file, stdout by default", "stdout");
  cli.add<Texts>("--vocabs,-v", "Paths to the vocabulary files, one per input, in the same order");
  cli.add<uint64_t>("--beam-size,-b", "Beam size of the search", 12);
  cli.implicitValue(cli.add<float>("--normalize,-n", "Divide translation score by pow(translation length, arg)", 0.f),
                    "1");
  cli.add<float>("--max-length-factor", "Maximum target length as the source length times this factor", 3.f);
  cli.add<float>("--word-penalty", "Subtract (arg * translation length) from translation score");
  cli.add<bool>("--allow-unk", "Allow unknown words in the translation");
  cli.add<bool>("--n-best", "Produce an n-best list");
  // A text, because thresholds and the words "hard" and "soft" share the option. The bare form
  // stores "1", and an empty text means that no alignment was requested.
  cli.implicitValue(cli.add<std::string>("--alignment", "Return word alignment. Possible values: 0.0-1.0, hard, soft"),
                    "1");
  cli.add<bool>("--word-scores",
                "Print word-level scores, one per subword unit, not normalised even with --normalize");
  cli.add<bool>("--no-spm-decode", "Keep the output segmented into SentencePiece subwords");

  registerLengthOptions(cli);
  registerTsvOptions(cli);
  registerDeviceOptions(cli);
  registerBatchingOptions(cli);
  registerGemmPrecisionOptions(cli);

  cli.add<bool>("--use-legacy-batching",
                "Compute batched matrix products by a loop of single products instead of one batched product");
  cli.add<bool>("--skip-cost", "Ignore the model cost during translation; not meant for beam sizes above 1");
  cli.add<bool>("--fp16", "Shortcut for float16 inference, the same as --precision float16");
  cli.add<Texts>("--precision", "Parameter type of the expression graph", {"float32"});
  // One list holds a path followed by numbers, so the elements are texts. processPaths relies on
  // this order: under the key "shortlist" it transforms the first element and stops, which keeps
  // the numbers from becoming paths.
  cli.add<Texts>("--shortlist", "Use softmax shortlist: path first best prune");
  cli.add<std::vector<float>>("--weights", "Scorer weights");
  // Passing false explicitly gives the same value as leaving the default out, but it makes the
  // help show "false" as the default.
  cli.add<bool>("--output-sampling", "Noise the output layer with Gumbel noise", false);
  // The bare option stores the list [100, 1024]. Giving one number, as in "--output-approx-knn
  // 50", stores just [50]; the second implicit number is not filled in. An empty list means the
  // search is not used.
  cli.implicitValue(cli.add<std::vector<int>>("--output-approx-knn",
                                              "Approximate nearest-neighbour search in the output layer "
                                              "(transformer models only)"),
                    "100 1024");

  cli.changeGroup(previous);
}

// Scoring reads its corpora through --train-sets, like training, and not through --input. The two
// names lead to different keys, so code that opens the corpora has to follow the mode.
void ConfigParser::registerScoringGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Scorer options");

  cli.add<bool>("--no-reload", "Do not load an existing model named by --model");
  cli.add<Texts>("--train-sets,-t", "Paths to the corpora to be scored: source target");
  cli.add<std::string>("--output,-o", "Path of the output file", "stdout");
  cli.add<Texts>("--vocabs,-v",
                 "Paths to the vocabularies of --train-sets; when not given, source.{yml,json} and "
                 "target.{yml,json} are looked for and created when missing");
  cli.add<bool>("--n-best", "Score an n-best list instead of a plain corpus");
  cli.add<std::string>("--n-best-feature", "Feature name inserted into the n-best list", "Score");
  // A flag in this mode, unlike the exponent of the same name in translation. "-n" alone or with
  // "1" is accepted, but "--normalize 0.6" fails in the bool reader and ends in a parse error.
  cli.add<bool>("--normalize,-n", "Divide the score by the translation length");
  // An empty text keeps the scores of the single sentences; the bare option selects
  // "cross-entropy", and other metrics have to be named.
  cli.implicitValue(cli.add<std::string>("--summary",
                                         "Only print total cost, possible values: cross-entropy (ce-mean), "
                                         "ce-mean-words, ce-sum, perplexity"),
                    "cross-entropy");
  cli.implicitValue(cli.add<std::string>("--alignment", "Return word alignments. Possible values: 0.0-1.0, hard, soft"),
                    "1");
  cli.add<bool>("--word-scores", "Print word-level scores");

  registerLengthOptions(cli);
  registerTsvOptions(cli);
  registerDeviceOptions(cli);
  registerBatchingOptions(cli);
  registerGemmPrecisionOptions(cli);

  cli.add<bool>("--fp16", "Shortcut for float16 scoring, the same as --precision float16");
  cli.add<Texts>("--precision", "Parameter type of the expression graph", {"float32"});

  cli.changeGroup(previous);
}

// Built like the scoring group, with the same five helpers and the same corpus, output and
// vocabulary options. The n-best, alignment and summary options are left out, so their keys are
// absent from the node in this mode.
void ConfigParser::registerEmbeddingGroup(cli::CLIWrapper& cli) {
  std::string previous = cli.changeGroup("Scorer options");

  cli.add<bool>("--no-reload", "Do not load an existing model named by --model");
  cli.add<Texts>("--train-sets,-t", "Paths to the corpora to be embedded: source target");
  cli.add<std::string>("--output,-o", "Path of the output file", "stdout");
  cli.add<Texts>("--vocabs,-v",
                 "Paths to the vocabularies of --train-sets; when not given, source.{yml,json} and "
                 "target.{yml,json} are looked for and created when missing");
  // This flag only records the request. That exactly two inputs are given is not checked at
  // registration.
  cli.add<bool>("--compute-similarity",
                "Expect two inputs and output their cosine similarity instead of embedding vectors");
  cli.add<bool>("--binary", "Output the vectors as binary floats");

  registerLengthOptions(cli);
  registerTsvOptions(cli);
  registerDeviceOptions(cli);
  registerBatchingOptions(cli);
  registerGemmPrecisionOptions(cli);

  cli.add<bool>("--fp16", "Shortcut for float16 embedding, the same as --precision float16");
  cli.add<Texts>("--precision", "Parameter type of the expression graph", {"float32"});

  cli.changeGroup(previous);
}

void ConfigParser::registerLengthOptions(cli::CLIWrapper& cli) {
  // Training leaves out or crops sentences above 50 by default, while the other modes accept up to
  // 1000. With --max-length-crop unset, a sentence of 60 is omitted in training; with it, the
  // first 50 remain in use.
  cli.add<uint64_t>("--max-length", "Maximum length of a sentence", mode_ == ParserMode::training ? 50 : 1000);
  cli.add<bool>("--max-length-crop", "Crop sentences longer than --max-length instead of omitting them");
}

void ConfigParser::registerTsvOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--tsv", "Tab-separated input");
  // The unset value 0 is what the help describes as guessing the number of fields from the model
  // type, so 0 cannot be used as a real count.
  cli.add<uint64_t>("--tsv-fields", "Number of fields of the TSV input; by default guessed from the model type");
}

void ConfigParser::registerDeviceOptions(cli::CLIWrapper& cli) {
  // Ids are stored as texts, so the command line accepts words that are not numbers. The default
  // list has one element, "0".
  cli.add<Texts>("--devices,-d", "GPU ids to use; by default 0 to the number of devices less one", {"0"});
  cli.add<uint64_t>("--num-devices", "Number of GPUs for this process; by default the length of --devices, or 1");
  // With the default of 1 the computation runs on the CPU; a GPU is selected by "--cpu-threads 0".
  // Giving --devices does not change this key.
  cli.add<uint64_t>("--cpu-threads",
                    "Use CPU-based computation with this many independent threads, 0 means GPU-based computation",
                    1);
}

// Called by the training, translation, scoring and embedding groups. Translation gets defaults for
// a quick answer to single lines, the other modes defaults for throughput, and training alone gets
// the options that adapt batches to memory or learning rate.
void ConfigParser::registerBatchingOptions(cli::CLIWrapper& cli) {
  const bool training = mode_ == ParserMode::training;
  const bool translation = mode_ == ParserMode::translation;

  const char* miniBatchHelp = translation ? "Size of mini-batch used during batched translation"
                              : mode_ == ParserMode::scoring ? "Size of mini-batch used during batched scoring"
                                                             : "Size of mini-batch used during update";
  // Translation handles one sentence at a time unless told otherwise. The other modes start from
  // 64, which together with the --maxi-batch default of 100 means that up to 6400 sentences are
  // preloaded and sorted together.
  cli.add<int>("--mini-batch", miniBatchHelp, translation ? 1 : 64);
  cli.add<int>("--mini-batch-words", "Size of mini-batch in words instead of sentences");
  if(training) {
    cli.add<bool>("--mini-batch-fit",
                  "Choose the mini-batch size from the sentence lengths to fit the reserved memory");
    cli.add<uint64_t>("--mini-batch-fit-step", "Step size of the mini-batch-fit statistics", 10);
    cli.add<bool>("--gradient-checkpointing", "Gradient checkpointing to reduce memory use");
  }
  cli.add<int>("--maxi-batch", "Number of mini-batches preloaded for sorting by length", translation ? 1 : 100);
  // Sorting helps only when several mini-batches are preloaded, so translation, which preloads
  // one, starts with "none".
  cli.add<std::string>("--maxi-batch-sort",
                       "Sorting strategy for maxi-batch: none, src, trg (not available for decoder)",
                       translation ? "none" : "trg");
  if(training) {
    cli.add<bool>("--shuffle-in-ram", "Keep the shuffled corpus in memory instead of a temporary file");
    cli.add<uint64_t>("--all-caps-every", "Turn every Nth line to capitals when forming mini-batches (UTF-8)");
    cli.add<uint64_t>("--english-title-case-every", "Turn every Nth line to title case (English, ASCII only)");
    // Starts at 0, meaning that no reference size was given. The options named in the help are
    // stored unadjusted; scaling them is left to the code that reads the node.
    cli.add<int>("--mini-batch-words-ref",
                 "Reference mini-batch size: --learn-rate, --optimizer-params, --exponential-smoothing and "
                 "--mini-batch-warmup are adjusted as if the mini-batch had this size");
    cli.add<std::string>("--mini-batch-warmup",
                         "Raise the mini-batch size linearly over N updates (suffix t: target labels)",
                         "0");
    cli.add<bool>("--mini-batch-track-lr",
                  "Mini-batch size follows the actual learning rate inversely (without the learning-rate warm-up)");
  }
}

// Registered for translation, scoring and embedding, but not for training. Each flag has its own
// key beside the text of --gemm-precision, and nothing here links them: "--int8" sets "int8" to
// true and leaves "gemm-precision" at "float32". Code that reads the node has to map the flags to
// the text.
void ConfigParser::registerGemmPrecisionOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--int16", "16-bit integer matrix products with kwantmul on the CPU. Corresponds to --gemm-precision int16");
  cli.add<bool>("--optimize", "Deprecated. Corresponds to --gemm-precision int16");
  cli.add<bool>("--int8", "8-bit integer matrix products with kwantmul on the CPU. Corresponds to --gemm-precision int8");
  cli.add<bool>("--int8Alpha",
                "Precomputed quantisation multipliers for the activations; needs a model that carries them. "
                "Corresponds to --gemm-precision int8Alpha");
  cli.add<bool>("--int8shift", "The faster shifted 8-bit implementation. Corresponds to --gemm-precision int8shift");
  cli.add<bool>("--int8shiftAlpha",
                "Shifted, with precomputed multipliers. Corresponds to --gemm-precision int8shiftAlpha");
  cli.add<bool>("--int8shiftAll",
                "Shifted also for matrices without a bias. Corresponds to --gemm-precision int8shiftAll");
  cli.add<bool>("--int8shiftAlphaAll",
                "Shifted for all matrices, with precomputed multipliers. Corresponds to --gemm-precision "
                "int8shiftAlphaAll");
  cli.add<std::string>("--gemm-precision",
                       "Use lower precision for the GEMM operations only. Supported values: float32, int16, int8, "
                       "int8Alpha, int8shift, int8shiftAlpha, int8shiftAll, int8shiftAlphaAll",
                       "float32");
  cli.add<bool>("--dump-quantmult",
                "Write out the quantisation multipliers of the activation matrices during a typical run, so that "
                "they can be precomputed for int8shiftAlpha or int8shiftAlphaAll");
}

// Used by training alone. With 0 bits the compression is off, and the values of the other three
// options stay in the node without changing that.
void ConfigParser::registerQuantizationOptions(cli::CLIWrapper& cli) {
  cli.add<uint64_t>("--quantize-bits", "Number of bits to compress the model to; 0 disables", 0);
  cli.add<uint64_t>("--quantize-optimization-steps",
                    "Number of steps over which the quantisation scaling factor is adjusted",
                    0);
  cli.add<bool>("--quantize-log-based", "Log-based quantisation");
  cli.add<bool>("--quantize-biases", "Quantise the biases too");
}

// Like the quantisation set, these belong to training only. The options keep their values whether
// or not --ulr is given, so the flag has to be tested before the others are used. The dropout of 0
// and the temperature of 1 are the neutral values.
void ConfigParser::registerUlrOptions(cli::CLIWrapper& cli) {
  cli.add<bool>("--ulr", "Enable ULR (Universal Language Representation)");
  cli.add<std::string>("--ulr-query-vectors",
                       "File of universal source embeddings from the projection into the universal space",
                       "");
  cli.add<std::string>("--ulr-keys-vectors", "File of universal embeddings of the target keys from that projection", "");
  cli.add<bool>("--ulr-trainable-transformation", "Train the query transformation matrix A");
  cli.add<int>("--ulr-dim-emb", "Dimension of the monolingual ULR embeddings");
  cli.add<float>("--ulr-dropout", "Dropout on the ULR embedding attentions; 0 is none", 0.f);
  cli.add<float>("--ulr-softmax-temperature", "Softmax temperature of the ULR predictions; 1.0 is no temperature", 1.f);
}

}  // namespace valtren
