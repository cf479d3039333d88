/*
 * Builds the graph nodes of an 8-bit or 16-bit integer matrix product: multipliers are found, A
 * and B are quantised with them, and the product's totals are scaled back to float32. Constructors
 * check types and shapes; the forward steps read the multipliers, so a node's children must have
 * run before it. A product takes A's multiplier from the field of its node and B's from behind the
 * elements of the prepared matrix. In the shifted 8-bit form A is moved by 127, and a bias node
 * takes the effect out again. Such a bias carries a mark with its scale, which survives the
 * selection of columns.
 */
#include "graph/integer_nodes.h"

#include "common/logging.h"
#include "functional/functional.h"
#include "graph/expression_operators.h"
#include "kwantmul/kwantmul.h"
#include "tensors/cpu/element.h"
#include "tensors/cpu/spare_threads.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace valtren {
namespace cpu {
namespace integer {

namespace {

template <Type vtype> using Quantised = std::conditional_t<vtype == Type::int8, std::int8_t, std::int16_t>;

template <Type vtype> const char* precisionName() { return vtype == Type::int8 ? "8-bit" : "16-bit"; }

// Rows of a matrix stored as elements / last extent (leading axes fold into rows).
int rowsOf(const Shape& shape) {
  // A shape of {2, 3, 8} has 6 rows. An empty last axis gives 0 rows instead of a division by
  // zero.
  int last = shape.dim(-1);
  return last == 0 ? 0 : shape.elements() / last;
}

std::uint32_t count(int n) { return static_cast<std::uint32_t>(n); }

// A prepared parameter carries its float32 multiplier directly behind its elements.
float storedMultiplier(const Tensor& t) {
  float m;
  // Copied bytewise because the end of 8-bit or 16-bit elements need not be aligned for a float.
  std::memcpy(&m, static_cast<const std::uint8_t*>(t->data()) + t->size() * elementSize(t->type()), sizeof m);
  return m;
}

// Writes four bytes past the last element, so it may be used only on tensors whose memory has room
// for them.
void storeMultiplier(const Tensor& t, float m) {
  std::memcpy(static_cast<std::uint8_t*>(t->data()) + t->size() * elementSize(t->type()), &m, sizeof m);
}

float firstValue(const Expr& node) { return node->val()->data<float>()[0]; }

// The kernels refuse sizes their level cannot handle (a width that is not a whole number of
// registers); that is a model or caller error, reported through the engine's abort.
template <class Kernel> void runKernel(Kernel&& kernel) {
  // Only invalid_argument becomes an abort; any other exception passes through unchanged.
  try {
    kernel();
  } catch(const std::invalid_argument& e) {
    ABORT("{}", e.what());
  }
}

// Hands the node back so that the check can stand inside a base class's initialiser, where a null
// is reported before the base constructor sees it.
const Expr& present(const Expr& node, const char* message) {
  ABORT_IF(!node, message);
  return node;
}

void checkMultiplierNode(const Expr& node) {
  ABORT_IF(node->valueType() != Type::float32 || node->shape().elements() != 1,
           "A quantisation multiplier must be a single float32 value, not {} {}", node->valueType(), node->shape());
}

template <Type vtype> void checkPrepared(const Expr& b) {
  ABORT_IF(b->valueType() != preparedType<vtype>(), "The {} integer product cannot read a matrix of type {}",
           precisionName<vtype>(), b->valueType());
}

template <Type vtype> void checkFloatOrPrepared(const Expr& m) {
  ABORT_IF(m->valueType() != Type::float32 && m->valueType() != preparedType<vtype>(),
           "The {} integer product cannot read a matrix of type {}", precisionName<vtype>(), m->valueType());
}

void checkBiasFits(const Expr& bias, int columns) {
  ABORT_IF(bias->valueType() != Type::float32, "The bias of an integer product must be float32, not {}",
           bias->valueType());
  ABORT_IF(bias->shape().elements() != columns, "Bias of shape {} does not fit a product with {} columns",
           bias->shape(), columns);
}

// The multiplier B was quantised with: the field of a node that prepared or selected it, or the
// value stored behind a prepared parameter.
template <Type vtype> float multiplierOfPrepared(const Expr& b) {
  // These two fields are filled by the forward steps of their nodes, so the answer is right only
  // once b has run. Any other node is taken for a stored parameter with its multiplier behind its
  // elements.
  if(auto* prepared = nodeAs<PrepareBNodeOp<vtype>>(b))
    return prepared->multiplier();
  if(auto* selected = nodeAs<SelectColumnsBNodeOp<vtype>>(b))
    return selected->multiplier();
  return storedMultiplier(b->val());
}

bool precomputedAlpha(const Expr& node) { return node->liveGraph()->getBackend()->isPrecomputedAlpha(); }

[[noreturn]] void inferenceOnly() { ABORT("Only used for inference"); }

}  // namespace

// A null bias gives null, so callers can ask about a product that has none. The cast looks for the
// mark and not for one node type, so a real bias, a fake one and selected columns are all
// recognised.
const ShiftCorrectedBias* asShiftCorrected(const Expr& bias) {
  return bias ? dynamic_cast<const ShiftCorrectedBias*>(bias.get()) : nullptr;
}

// ---- multipliers --------------------------------------------------------------------------------

template <Type vtype>
QuantMultNodeOp<vtype>::QuantMultNodeOp(Expr matrix, bool isA, const std::string& bname)
    : UnaryNodeOp(present(matrix, "Matrix of a quantisation multiplier cannot be null"), Shape({1}), Type::float32),
      isA_(isA) {
  // The multiplier of A is named after the string passed in and is computed anew on each pass, as
  // A's values change. The one of B is named after the matrix itself. The hash is made from this
  // name, so it has to be set before the node is first looked up.
  if(isA) {
    ABORT_IF(matrix->valueType() != Type::float32, "The {} integer product cannot read a matrix of type {}",
             precisionName<vtype>(), matrix->valueType());
    setName(bname + "_QuantMultA");
    setMemoize(false);
  } else {
    checkFloatOrPrepared<vtype>(matrix);
    setName(matrix->name() + "_QuantMultB");
  }
}

template <Type vtype> NodeOps QuantMultNodeOp<vtype>::forwardOps() {
  return {[this]() {
    float* out = val()->template data<float>();
    // The 16-bit multiplier is fixed and the matrix is never read: a value of 0.5 becomes 512.
    if constexpr(vtype == Type::int16) {
      out[0] = 1024.f;
      return;
    }
    Expr x = child(0);
    // A prepared B has no floats left to scan, so the multiplier it was quantised with is passed
    // on. Reading its bytes as float32 below would give nonsense.
    if(isKwantmulType(x->valueType())) {
      out[0] = multiplierOfPrepared<vtype>(x);
      return;
    }
    const float* begin = x->val()->template data<float>();
    const float* end = begin + x->val()->size();
    if(graph()->getBackend()->isDumpQuantMult()) {
      kwantmul::MeanDeviation absolute = kwantmul::VectorMeanStd(begin, end, true);
      kwantmul::MeanDeviation plain = kwantmul::VectorMeanStd(begin, end, false);
      std::cerr << "Name: " << name() << " MeanAbs: " << absolute.mean << " stddevAbs: " << absolute.stddev
                << " Mean: " << plain.mean << " stddev: " << plain.stddev
                << " MaxAbs: " << kwantmul::MaxAbsolute(begin, end) << std::endl;
    }
    // The largest magnitude is mapped to 127: if it is 2, the multiplier is 63.5, and 2 and -2
    // become 127 and -127.
    float maxAbs = kwantmul::MaxAbsolute(begin, end);
    // An all-zero matrix gets an infinite multiplier: the product's unquantisation multiplier is
    // then 0 and its result exactly the bias.
    out[0] = maxAbs > 0.f ? 127.f / maxAbs : std::numeric_limits<float>::infinity();
  }};
}

template <Type vtype> NodeOps QuantMultNodeOp<vtype>::backwardOps() { inferenceOnly(); }

// Asked for by every node above this one on every build: hash the name only once.
template <Type vtype> std::size_t QuantMultNodeOp<vtype>::hash() {
  // Zero stands for "not computed yet". A name that really hashed to 0 would just be hashed again
  // on each call.
  if(!hashCache_)
    hashCache_ = static_cast<std::size_t>(hashing::hashValue(name()));
  return hashCache_;
}

// Nodes with the same name share a hash whatever their matrix is, so the base comparison has to
// tell them apart.
template <Type vtype> bool QuantMultNodeOp<vtype>::equal(Expr node) {
  return NaryNodeOp::equal(node) && nodeAs<QuantMultNodeOp<vtype>>(node) != nullptr;
}

namespace {
std::string alphaName(const Expr& b) {
  // The suffix goes on first, so name[0] exists even when b has no name. Both "Wemb" and
  // "F0::Wemb" end up as "F0::Wemb_QuantMultA".
  std::string name = b->name() + "_QuantMultA";
  if(name[0] != 'F')
    name = "F0::" + name;
  return name;
}
}  // namespace

fetchAlphaFromModelNodeOp::fetchAlphaFromModelNodeOp(Expr b)
    : UnaryNodeOp(present(b, "B cannot be null"), Shape({1}), Type::float32) {
  setName(alphaName(b));
}

// The alpha is looked up by name in the forward pass, so one that is absent from the model is
// reported there and not when the node is built.
NodeOps fetchAlphaFromModelNodeOp::forwardOps() {
  return {[this]() {
    auto params = child(0)->graph()->params();
    auto& byName = params->getMap();
    auto it = byName.find(name());
    ABORT_IF(it == byName.end(), "We did not find an alpha in the model named: {}.", name());
    Expr alpha = it->second;
    ABORT_IF(!alpha->val(), "The alpha parameter {} has no value yet", name());
    // No node has the alpha as a child, so after the graph is cleared no forward pass would run
    // its initialiser: the loaded value would read as 0.
    alpha->init();
    checkMultiplierNode(alpha);
    // The node shows the parameter's own tensor; it must never give that memory back.
    val() = alpha->val();
    freeAllowed_ = false;
  }};
}

std::size_t fetchAlphaFromModelNodeOp::hash() {
  if(!hashCache_)
    hashCache_ = static_cast<std::size_t>(hashing::hashValue(name()));
  return hashCache_;
}

// The value depends on the name alone.
bool fetchAlphaFromModelNodeOp::equal(Expr node) {
  return nodeAs<fetchAlphaFromModelNodeOp>(node) != nullptr && node->hash() == hash();
}

// ---- preparation --------------------------------------------------------------------------------

namespace {
// Runs while the arguments of the base constructor are made, hence the null checks here. The type
// of A is checked later, in the constructor's body.
Shape shapeOfPreparedA(const Expr& a, const Expr& quantMultA) {
  present(a, "A cannot be null");
  present(quantMultA, "Quant mult of A cannot be null");
  return a->shape();
}
}  // namespace

template <Type vtype>
PrepareANodeOp<vtype>::PrepareANodeOp(Expr a, Expr quantMultA, float clipValue, bool shifted)
    : NaryNodeOp({a, quantMultA}, shapeOfPreparedA(a, quantMultA), vtype), clipValue_(clipValue), shifted_(shifted) {
  ABORT_IF(a->valueType() != Type::float32, "The {} integer product cannot read a matrix of type {}",
           precisionName<vtype>(), a->valueType());
  checkMultiplierNode(quantMultA);
  // The shape and type are already fixed by now; this refuses a form that the 16-bit branch of the
  // forward step would silently ignore.
  ABORT_IF(shifted && vtype != Type::int8, "Only the 8-bit integer product has a shifted form");
  setName(shifted ? a->name() + "_shifted" : a->name());
  // A is a new matrix on each pass, so a kept result would be stale.
  setMemoize(false);
}

template <Type vtype> NodeOps PrepareANodeOp<vtype>::forwardOps() {
  return {[this]() {
    // Kept in a field because the product asks this node for the multiplier and does not have the
    // multiplier node among its own children.
    multiplier_ = firstValue(child(1));
    const float* in = child(0)->val()->template data<float>();
    std::uint32_t n = count(child(0)->shape().elements());
    if constexpr(vtype == Type::int8) {
      // The shifted form stores unsigned bytes in a tensor whose type says int8. A quantised value
      // from -127 to 127 is stored as 0 to 254, and the product has to read it back as unsigned.
      if(shifted_)
        kwantmul::QuantizeU8(in, val()->template data<std::uint8_t>(), multiplier_, n);
      else
        kwantmul::Quantize8(in, val()->template data<std::int8_t>(), multiplier_, n);
    } else {
      kwantmul::Quantize16(in, val()->template data<std::int16_t>(), multiplier_, n);
    }
  }};
}

template <Type vtype> NodeOps PrepareANodeOp<vtype>::backwardOps() { inferenceOnly(); }

namespace {
template <Type vtype> Shape shapeOfPreparedB(const Expr& b, const Expr& quantMultB, bool transpose) {
  present(b, "B cannot be null");
  present(quantMultB, "Quant mult of B cannot be null");
  checkFloatOrPrepared<vtype>(b);
  // A prepared B is K x N whatever the caller's orientation.
  if(isKwantmulType(b->valueType()) || !transpose)
    return b->shape();
  // A raw {16, 24} becomes {24, 16}. Leading axes fold into the columns, so {2, 8, 24} gives {24,
  // 16} as well.
  return Shape({b->shape().dim(-1), rowsOf(b->shape())});
}
}  // namespace

template <Type vtype>
PrepareBNodeOp<vtype>::PrepareBNodeOp(Expr b, Expr quantMultB, float clipValue, bool transpose)
    : NaryNodeOp({b, quantMultB}, shapeOfPreparedB<vtype>(b, quantMultB, transpose), preparedType<vtype>()),
      clipValue_(clipValue),
      transpose_(transpose) {
  checkMultiplierNode(quantMultB);
  // The test is on the columns of the prepared matrix, which are the rows of a raw B that gets
  // transposed: {16, 24} passes because of its 16, and {12, 24} is refused. A B that is already
  // prepared has its columns last in either case.
  if(transpose && !isKwantmulType(b->valueType()))
    ABORT_IF(rowsOf(b->shape()) % 8 != 0, "Rows of matrix: {} must be multiple of 8.", b->type());
  else
    ABORT_IF(b->shape().dim(-1) % 8 != 0, "Columns of matrix: {} must be multiple of 8.", b->type());
  // With B's own name kept, names derived from it, such as the one under which an alpha is looked
  // up, come out the same for the raw and the prepared matrix.
  setName(b->name());
}

template <Type vtype> void PrepareBNodeOp<vtype>::allocate() {
  Expr b = child(0);
  if(!isKwantmulType(b->valueType())) {
    // The forward step writes the multiplier behind the elements, so the memory obtained here has
    // to cover those four bytes too.
    NaryNodeOp::allocate();
    return;
  }
  // Already prepared: B's own tensor, which this node must never give back.
  val() = b->val();
  freeAllowed_ = false;
}

template <Type vtype> NodeOps PrepareBNodeOp<vtype>::forwardOps() {
  return {[this]() {
    Expr b = child(0);
    // A B stored prepared keeps the multiplier it was quantised with; the 16-bit multiplier node
    // would say 1024 whatever that was.
    if(isKwantmulType(b->valueType())) {
      // Nothing is written to the value here: it is B's own tensor, elements and multiplier
      // included.
      multiplier_ = multiplierOfPrepared<vtype>(b);
      return;
    }
    multiplier_ = firstValue(child(1));
    const float* in = b->val()->template data<float>();
    auto* out = val()->template data<Quantised<vtype>>();
    std::uint32_t last = count(b->shape().dim(-1));
    std::uint32_t rows = count(rowsOf(b->shape()));
    runKernel([&]() {
      // Both orientations pass the rows of the prepared matrix before its columns. A raw B of {16,
      // 24} goes in as 24, 16 when it is transposed and as 16, 24 when it is not.
      if constexpr(vtype == Type::int8) {
        if(transpose_)
          kwantmul::PrepareBTransposed8(in, out, multiplier_, last, rows);
        else
          kwantmul::PrepareB8(in, out, multiplier_, rows, last);
      } else {
        if(transpose_)
          kwantmul::PrepareBTransposed16(in, out, multiplier_, last, rows);
        else
          kwantmul::PrepareB16(in, out, multiplier_, rows, last);
      }
    });
    // Like a stored prepared matrix, the value carries its multiplier.
    storeMultiplier(val(), multiplier_);
  }};
}

template <Type vtype> NodeOps PrepareBNodeOp<vtype>::backwardOps() { inferenceOnly(); }

// ---- bias correction ----------------------------------------------------------------------------

namespace {

// -127 * scale / (qA * qB): the shift of 127 in quantised A units brought back to the product's
// float units, with the sign that removes it. The unscaled part keeps its exact evaluation order.
float shiftCorrection(float qA, float qB, float scale) {
  // With both multipliers at 63.5 and a scale of 1 this is 2 * 2 * -1 / 127, about -0.0315, the
  // same as -127 / 63.5^2. If one of them is infinite, its quotient is 0 and so is the correction
  // factor.
  float m = (127.f / qB) * (127.f / qA) * (-1.f) / 127.f;
  return m * scale;
}

Shape shapeOfCorrectedBias(const Expr& bias, const Expr& preparedB, const Expr& qA, const Expr& qB) {
  present(bias, "Bias cannot be null");
  present(preparedB, "B cannot be null");
  present(qA, "Quant mult of A cannot be null");
  present(qB, "Quant mult of B cannot be null");
  return bias->shape();
}

// With no bias to take the shape from, the correction is a single row with one value for each
// column of B.
Shape shapeOfFakeBias(const Expr& preparedB, const Expr& qA, const Expr& qB) {
  present(preparedB, "B cannot be null");
  present(qA, "Quant mult of A cannot be null");
  present(qB, "Quant mult of B cannot be null");
  return Shape({1, preparedB->shape().dim(-1)});
}

// Only an 8-bit B is accepted, as the shifted form exists for that precision alone.
void checkCorrectionInputs(const Expr& preparedB, const Expr& qA, const Expr& qB) {
  checkPrepared<Type::int8>(preparedB);
  checkMultiplierNode(qA);
  checkMultiplierNode(qB);
}

// The scale is a field and not a child, so the base hash does not cover it. The base version is
// called by its qualified name because a plain hash() would come straight back here.
template <class NodeT> std::size_t hashWithScale(NodeT& node, std::size_t& cache, float scale) {
  if(!cache) {
    std::size_t h = node.NaryNodeOp::hash();
    hashing::hashCombine(h, scale);
    cache = h;
  }
  return cache;
}

}  // namespace

PrepareBiasForBNodeOp::PrepareBiasForBNodeOp(Expr bias, Expr preparedB, Expr quantMultA, Expr quantMultB, float scale)
    : NaryNodeOp({bias, preparedB, quantMultA, quantMultB},
                 shapeOfCorrectedBias(bias, preparedB, quantMultA, quantMultB),
                 Type::float32),
      ShiftCorrectedBias(scale) {
  bool alpha = precomputedAlpha(bias);
  ABORT_IF(bias->type() == "cols" && alpha, "We shouldn't ever be here");
  // Must come before the bias check, which reads the column count on the understanding that B is a
  // prepared matrix.
  checkCorrectionInputs(preparedB, quantMultA, quantMultB);
  checkBiasFits(bias, preparedB->shape().dim(-1));
  // Without a precomputed alpha, A's multiplier and so the correction change on every pass.
  if(!alpha)
    setMemoize(false);
  setName(bias->name() + "_Prepared");
}

NodeOps PrepareBiasForBNodeOp::forwardOps() {
  return {[this]() {
    // Shifting A by 127 adds 127 times the sum of a B column to each total of that column: 10 * 3
    // turns into 137 * 3 = 411, which is 381 or 127 * 3 too much. The excess does not depend on
    // A's elements, only its scaling depends on A's multiplier, so one value per column added to
    // the bias removes it for all rows.
    float m = shiftCorrection(firstValue(child(2)), firstValue(child(3)), correctionScale());
    Expr b = child(1);
    runKernel([&]() {
      kwantmul::PrepareBias8(b->val()->data<std::int8_t>(), count(rowsOf(b->shape())), count(b->shape().dim(-1)),
                             kwantmul::ScaleAddBiasAndStore(m, child(0)->val()->data<float>(), val()->data<float>()));
    });
  }};
}

std::size_t PrepareBiasForBNodeOp::hash() { return hashWithScale(*this, hashCache_, correctionScale()); }

// The type is tested first, as the scale can be read only from a node of the same kind.
bool PrepareBiasForBNodeOp::equal(Expr node) {
  auto* other = nodeAs<PrepareBiasForBNodeOp>(node);
  return other && NaryNodeOp::equal(node) && other->correctionScale() == correctionScale();
}

// Serves a shifted product that has no bias of its own: the correction alone is then handed to the
// affine node in the bias's place.
PrepareFakeBiasForBNodeOp::PrepareFakeBiasForBNodeOp(Expr preparedB, Expr quantMultA, Expr quantMultB, float scale)
    : NaryNodeOp({preparedB, quantMultA, quantMultB}, shapeOfFakeBias(preparedB, quantMultA, quantMultB), Type::float32),
      ShiftCorrectedBias(scale) {
  checkCorrectionInputs(preparedB, quantMultA, quantMultB);
  // As with a real bias, the value may be kept between passes only if A's multiplier is
  // precomputed.
  if(!precomputedAlpha(preparedB))
    setMemoize(false);
  setName(preparedB->name() + "_FakeBias");
}

NodeOps PrepareFakeBiasForBNodeOp::forwardOps() {
  return {[this]() {
    float m = shiftCorrection(firstValue(child(1)), firstValue(child(2)), correctionScale());
    Expr b = child(0);
    runKernel([&]() {
      // The same column sums as for a real bias, but stored without anything added to them.
      kwantmul::PrepareBias8(b->val()->data<std::int8_t>(), count(rowsOf(b->shape())), count(b->shape().dim(-1)),
                             kwantmul::ScaleAndStore(m, val()->data<float>()));
    });
  }};
}

std::size_t PrepareFakeBiasForBNodeOp::hash() { return hashWithScale(*this, hashCache_, correctionScale()); }

bool PrepareFakeBiasForBNodeOp::equal(Expr node) {
  auto* other = nodeAs<PrepareFakeBiasForBNodeOp>(node);
  return other && NaryNodeOp::equal(node) && other->correctionScale() == correctionScale();
}

// ---- products -----------------------------------------------------------------------------------

namespace {

// Checks what the kernels cannot: A quantised for this precision and form, B prepared for it,
// A's width equal to B's rows. Returns A's shape with B's column count.
template <Type vtype> Shape productShape(const Expr& preparedA, const Expr& preparedB, bool shifted) {
  present(preparedA, "A cannot be null");
  present(preparedB, "B cannot be null");
  // This test is what makes the unchecked cast in ProductCall valid, so the two have to change
  // together.
  auto* a = nodeAs<PrepareANodeOp<vtype>>(preparedA);
  ABORT_IF(!a, "A of the {} integer product must be quantised for it, not a {} node of type {}",
           precisionName<vtype>(), preparedA->type(), preparedA->valueType());
  // Signed and shifted bytes have the same value type, so a mix-up would not show in the types and
  // would only give wrong totals.
  ABORT_IF(a->isShifted() != shifted,
           "The shifted integer product needs A in its shifted form, the other products need it signed");
  checkPrepared<vtype>(preparedB);
  const Shape& sa = preparedA->shape();
  const Shape& sb = preparedB->shape();
  ABORT_IF(sa.dim(-1) != rowsOf(sb), "Matrix product requires inner dimensions to match in {}{} * {}{}", sa, false,
           sb, false);
  // An A of {4, 1, 24} and a B of {24, 16} give {4, 1, 16}: A's leading axes are kept.
  Shape out = sa;
  out.set(-1, sb.dim(-1));
  return out;
}

// The unquantisation multiplier and the sizes of one product.
template <Type vtype> struct ProductCall {
  float unquant;
  std::uint32_t rows, width, cols;

  // The node's constructor made sure A is quantised by a PrepareANodeOp; every prepared B, a
  // node's or a parameter's, carries its multiplier behind its values once computed. Neither
  // needs a type test again at every product.
  ProductCall(Node& node, float scale) {
    float qA = static_cast<PrepareANodeOp<vtype>&>(*node.child(0)).multiplier();
    float qB = storedMultiplier(node.child(1)->val());
    // Undoes both quantisations at once. With multipliers of 10 and 20, a total of 400 stands for
    // 400 / 200 = 2, times the scale.
    unquant = (1.f / (qB * qA)) * scale;
    const Shape& sa = node.child(0)->shape();
    rows = count(rowsOf(sa));
    width = count(sa.dim(-1));
    cols = count(node.child(1)->shape().dim(-1));
  }
};

// Products of at least this many multiply-adds share their columns with spare threads, in parts
// of whole groups of 8 columns of the prepared B, each written into its columns of the output:
// a total depends only on its row and column, so the bits do not depend on who helped. Four
// times the float products' size, as they run about four times as fast (at 2^19, a small model's
// greedy batches at 4 threads lost 8 %).
constexpr std::uint64_t kShareMultiplyAdds = std::uint64_t(1) << 21;

// multiply(firstColumn, columns, store) runs the product of those columns through store.
template <class Store, class Multiply>
void multiplySharing(
    std::uint32_t rows, std::uint32_t width, std::uint32_t cols, const Store& store, const Multiply& multiply) {
  cpu::SpareThreads* spare = cpu::SpareThreads::current();
  const std::uint32_t groups = cols / 8;
  // The count is made in 64 bits because the product of three sizes can overflow 32. For example,
  // 64 rows, a width of 256 and 128 columns make exactly 2^21 and are shared. Fewer than two
  // groups leave nothing to split, and a column count that is not a multiple of 8 has no whole
  // groups.
  if(!spare || std::uint64_t(rows) * width * cols < kShareMultiplyAdds || groups < 2 || cols % 8 != 0
     || !spare->anyFree()) {
    multiply(0u, cols, store);
    return;
  }
  // A refusal (a size the level cannot take, a level without these kernels) comes in every part,
  // and reaches this thread from whichever ran it.
  auto columnGroups = [&](std::int64_t g0, std::int64_t g1) {
    // The range is in groups and excludes its end: groups 2 to 3 are columns 16 to 23.
    const auto first = static_cast<std::uint32_t>(g0 * 8);
    const auto last = static_cast<std::uint32_t>(g1 * 8);
    // Each part works on its own copy, as parts may run at the same time and each moves the
    // pointers differently.
    Store columns = store;
    columns.output += first;
    // Rows of the output remain as long as the whole product's. With 32 columns, a part that
    // starts at column 16 writes its second row from position 48 of the output, not right behind
    // its first.
    columns.stride = cols;
    // The bias has one value per column and has to move along with the output. The test is made at
    // compile time because the other store has no bias member.
    if constexpr(std::is_same<Store, kwantmul::ScaleAddBiasAndStore>::value)
      columns.bias += first;
    multiply(first, last - first, columns);
  };
  spare->shareRanges(groups, columnGroups);
}

// relu is mixed in only when set, so a product without it hashes as if the flag did not exist. A
// meeting of hashes does no harm, as equal compares the flag itself.
template <class NodeT>
std::size_t hashWithFields(NodeT& node, std::size_t& cache, float scale, bool shifted, bool relu = false) {
  if(!cache) {
    std::size_t h = node.NaryNodeOp::hash();
    hashing::hashCombine(h, scale);
    hashing::hashCombine(h, shifted);
    if(relu)
      hashing::hashCombine(h, relu);
    cache = h;
  }
  return cache;
}

}  // namespace

// Asks for A in its signed form: without a bias there is nowhere to put the correction that a
// shifted A needs.
template <Type vtype>
DotNodeOp<vtype>::DotNodeOp(Expr preparedA, Expr preparedB, float scale)
    : NaryNodeOp({preparedA, preparedB}, productShape<vtype>(preparedA, preparedB, false), Type::float32),
      scale_(scale) {
  setMemoize(false);
}

template <Type vtype> NodeOps DotNodeOp<vtype>::forwardOps() {
  return {[this]() {
    // Made anew in each forward pass, because the multipliers are known only after the children
    // have run.
    ProductCall<vtype> call(*this, scale_);
    const auto* a = child(0)->val()->template data<Quantised<vtype>>();
    const auto* b = child(1)->val()->template data<Quantised<vtype>>();
    kwantmul::ScaleAndStore store(call.unquant, val()->template data<float>());
    runKernel([&]() {
      multiplySharing(call.rows, call.width, call.cols, store,
                      [&](std::uint32_t first, std::uint32_t cols, const kwantmul::ScaleAndStore& into) {
                        // The prepared B stores its groups of 8 columns one after another, each
                        // column taking width elements. Column 16 at a width of 24 therefore
                        // starts at element 384, which holds only because first is a multiple of
                        // 8. The offset is computed in std::size_t so that it cannot wrap at 32
                        // bits.
                        const auto* columns = b + std::size_t(first) * call.width;
                        if constexpr(vtype == Type::int8)
                          kwantmul::Multiply8(a, columns, call.rows, call.width, cols, into);
                        else
                          kwantmul::Multiply16(a, columns, call.rows, call.width, cols, into);
                      });
    });
  }};
}

template <Type vtype> NodeOps DotNodeOp<vtype>::backwardOps() { inferenceOnly(); }

template <Type vtype> std::size_t DotNodeOp<vtype>::hash() { return hashWithFields(*this, hashCache_, scale_, false); }

// The scale is part of the result but not a child, so it is compared separately from the inputs.
template <Type vtype> bool DotNodeOp<vtype>::equal(Expr node) {
  auto* other = nodeAs<DotNodeOp<vtype>>(node);
  return other && NaryNodeOp::equal(node) && other->scale_ == scale_;
}

namespace {
template <Type vtype> Shape affineShape(const Expr& preparedA, const Expr& preparedB, const Expr& bias, bool shifted) {
  ABORT_IF(shifted && vtype != Type::int8, "Only the 8-bit integer product has a shifted form");
  Shape out = productShape<vtype>(preparedA, preparedB, shifted);
  present(bias, "Bias cannot be null");
  // The bias needs one value for each output column, whatever its axes are; it is added to each
  // row alike.
  checkBiasFits(bias, out.dim(-1));
  return out;
}
}  // namespace

// With shifted set, the bias has to hold the correction for the shift already, made from the same
// multipliers and scale. This node adds what it is given.
template <Type vtype>
AffineNodeOp<vtype>::AffineNodeOp(Expr preparedA, Expr preparedB, Expr bias, float scale, bool shifted, bool relu)
    : NaryNodeOp({preparedA, preparedB, bias}, affineShape<vtype>(preparedA, preparedB, bias, shifted), Type::float32),
      scale_(scale),
      shifted_(shifted),
      relu_(relu) {
  setMemoize(false);
}

template <Type vtype> NodeOps AffineNodeOp<vtype>::forwardOps() {
  return {[this]() {
    ProductCall<vtype> call(*this, scale_);
    const auto* a = child(0)->val()->template data<Quantised<vtype>>();
    const auto* b = child(1)->val()->template data<Quantised<vtype>>();
    kwantmul::ScaleAddBiasAndStore store(call.unquant, child(2)->val()->template data<float>(),
                                         val()->template data<float>());
    // The ReLU after this call goes over the whole output in place, so it must stay outside the
    // shared parts, which each see only their own columns.
    runKernel([&]() {
      multiplySharing(call.rows, call.width, call.cols, store,
                      [&](std::uint32_t first, std::uint32_t cols, const kwantmul::ScaleAddBiasAndStore& into) {
                        const auto* columns = b + std::size_t(first) * call.width;
                        if constexpr(vtype == Type::int8) {
                          // PrepareANodeOp wrote unsigned bytes into this int8 tensor; read as
                          // signed, those above 127 would turn negative.
                          if(shifted_)
                            kwantmul::MultiplyShift8(reinterpret_cast<const std::uint8_t*>(a), columns, call.rows,
                                                     call.width, cols, into);
                          else
                            kwantmul::Multiply8(a, columns, call.rows, call.width, cols, into);
                        } else {
                          kwantmul::Multiply16(a, columns, call.rows, call.width, cols, into);
                        }
                      });
    });
    // While the results are still in the caches, instead of a node of its own writing a copy.
    if(relu_)
      cpu::Element(functional::_1 = functional::relu(functional::_1), val());
  }};
}

template <Type vtype> NodeOps AffineNodeOp<vtype>::backwardOps() { inferenceOnly(); }

template <Type vtype> std::size_t AffineNodeOp<vtype>::hash() {
  return hashWithFields(*this, hashCache_, scale_, shifted_, relu_);
}

// Two products of the same inputs can still differ in scale, form or ReLU, so all three have to
// match before one node may stand for the other.
template <Type vtype> bool AffineNodeOp<vtype>::equal(Expr node) {
  auto* other = nodeAs<AffineNodeOp<vtype>>(node);
  return other && NaryNodeOp::equal(node) && other->scale_ == scale_ && other->shifted_ == shifted_
         && other->relu_ == relu_;
}

// ---- column selection ---------------------------------------------------------------------------

namespace {
template <Type vtype> Shape selectedShape(const Expr& preparedB, const std::vector<IndexType>& indices) {
  present(preparedB, "B cannot be null");
  // Checked on the list because the selection is itself a prepared matrix, built of whole groups
  // of 8 columns. An empty list passes, and so do repeated or unsorted indices.
  ABORT_IF(indices.size() % 8 != 0, "Shortlist selected vocabulary must be a multiple of 8.");
  checkPrepared<vtype>(preparedB);
  int columns = preparedB->shape().dim(-1);
  // The kernel gets the indices as they are, so one beyond B's columns would read outside the
  // matrix.
  for(IndexType index : indices)
    ABORT_IF(index >= static_cast<IndexType>(columns), "Shortlist index {} is not below the {} columns of B", index,
             columns);
  Shape out = preparedB->shape();
  out.set(-1, static_cast<int>(indices.size()));
  return out;
}
}  // namespace

template <Type vtype>
SelectColumnsBNodeOp<vtype>::SelectColumnsBNodeOp(Expr preparedB, const std::vector<IndexType>& indices, float clipValue)
    : UnaryNodeOp(preparedB, selectedShape<vtype>(preparedB, indices), preparedType<vtype>()),
      clipValue_(clipValue),
      indices_(indices) {
  setName(preparedB->name());
  setMemoize(false);
}

template <Type vtype> NodeOps SelectColumnsBNodeOp<vtype>::forwardOps() {
  return {[this]() {
    Expr b = child(0);
    // The source may be a prepared node, another selection or a stored parameter. Selecting does
    // not requantise, so its multiplier holds for the result too.
    multiplier_ = multiplierOfPrepared<vtype>(b);
    const auto* in = b->val()->template data<Quantised<vtype>>();
    auto* out = val()->template data<Quantised<vtype>>();
    // These are the sizes of the full B; the number of columns to write follows from the range of
    // indices.
    std::uint32_t K = count(rowsOf(b->shape()));
    std::uint32_t N = count(b->shape().dim(-1));
    runKernel([&]() {
      if constexpr(vtype == Type::int8)
        kwantmul::SelectColumnsB8(in, out, K, N, indices_.data(), indices_.data() + indices_.size());
      else
        kwantmul::SelectColumnsB16(in, out, K, N, indices_.data(), indices_.data() + indices_.size());
    });
    // The selection is a complete prepared matrix, multiplier included.
    storeMultiplier(val(), multiplier_);
  }};
}

// Selections from one B differ only in their indices, so these go into the hash in order: the same
// columns in another order are another matrix.
template <Type vtype> std::size_t SelectColumnsBNodeOp<vtype>::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    for(IndexType index : indices_)
      hashing::hashCombine(h, index);
    hashCache_ = h;
  }
  return hashCache_;
}

template <Type vtype> bool SelectColumnsBNodeOp<vtype>::equal(Expr node) {
  auto* other = nodeAs<SelectColumnsBNodeOp<vtype>>(node);
  return other && NaryNodeOp::equal(node) && other->indices_ == indices_;
}

// ---- corrected bias columns ---------------------------------------------------------------------

namespace {
// Called from a constructor's initialiser list, so it checks for null itself before it looks for
// the mark.
float correctionScaleOf(const Expr& bias) {
  auto* mark = asShiftCorrected(present(bias, "Bias cannot be null"));
  ABORT_IF(!mark, "Only a bias corrected for the shifted product keeps its mark when columns are selected, not a {} node",
           bias->type());
  return mark->correctionScale();
}
}  // namespace

// Selecting columns leaves the correction in each value untouched, so the mark is passed on with
// its old scale. A plain column node would lose it.
CorrectedBiasColumnsNodeOp::CorrectedBiasColumnsNodeOp(Expr correctedBias, Expr indices)
    : ColsNodeOp(correctedBias, indices), ShiftCorrectedBias(correctionScaleOf(correctedBias)) {}

std::size_t CorrectedBiasColumnsNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = ColsNodeOp::hash();
    // Sets the hash apart from that of a plain column selection with the same inputs, which
    // carries no mark.
    hashing::hashCombine(h, std::string("shift-corrected"));
    hashing::hashCombine(h, correctionScale());
    hashCache_ = h;
  }
  return hashCache_;
}

bool CorrectedBiasColumnsNodeOp::equal(Expr node) {
  auto* other = nodeAs<CorrectedBiasColumnsNodeOp>(node);
  return other && ColsNodeOp::equal(node) && other->correctionScale() == correctionScale();
}

Expr selectCorrectedBiasColumns(Expr correctedBias, const std::vector<IndexType>& indices) {
  // Called for its checks alone: a null or unmarked bias aborts here, before the next line reads
  // its graph.
  correctionScaleOf(correctedBias);
  return Expression<CorrectedBiasColumnsNodeOp>(correctedBias, correctedBias->graph()->indices(indices));
}

// The members of these templates are defined in this source file, so other files can link only to
// the precisions listed here. A new precision needs its own lines.
template class QuantMultNodeOp<Type::int8>;
template class QuantMultNodeOp<Type::int16>;
template class PrepareANodeOp<Type::int8>;
template class PrepareANodeOp<Type::int16>;
template class PrepareBNodeOp<Type::int8>;
template class PrepareBNodeOp<Type::int16>;
template class DotNodeOp<Type::int8>;
template class DotNodeOp<Type::int16>;
template class AffineNodeOp<Type::int8>;
template class AffineNodeOp<Type::int16>;
template class SelectColumnsBNodeOp<Type::int8>;
template class SelectColumnsBNodeOp<Type::int16>;

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
