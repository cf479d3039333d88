/*
 * Joins float tensors along an axis and adds slices of one tensor back into several. Concatenate
 * and Split pick a path by axis: the last one goes column by column through insertCols and
 * addCols, the others walk whole blocks in storage order. Each path first runs its check, which
 * aborts on sizes that do not add up, and then advances a running offset through the list. List
 * order therefore decides where each tensor's values lie.
 */
#include "tensors/cpu/concat.h"

#include "common/logging.h"
#include "tensors/cpu/rows_of.h"

#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

namespace {

// The product of the dimensions before axis is the number of times the list is cycled through;
// axis 0 gives 1, so each tensor is then one block.
int leadingProduct(const Shape& shape, int axis) {
  int step = 1;
  for(int i = 0; i < axis; ++i)
    step *= shape.dim(i);
  return step;
}

// Each list tensor holds `step` blocks; together they must fill the whole tensor.
void checkBlocks(const std::vector<Tensor>& list, Tensor whole, int step, const char* function) {
  std::int64_t total = 0;
  for(const Tensor& t : list) {
    const std::int64_t size = static_cast<std::int64_t>(t->size());
    // A zero dimension before the axis makes step 0; this case is split off so that the modulo
    // never divides by zero, and then only empty tensors pass.
    if(step == 0 ? size != 0 : size % step != 0)
      abortAt(function, __FILE__, __LINE__, "A tensor of {} values cannot be split into {} blocks", size,
              step);
    total += size;
  }
  if(total != static_cast<std::int64_t>(whole->size()))
    abortAt(function, __FILE__, __LINE__, "Tensors of {} values in total do not match a tensor of {} values",
            total, whole->size());
}

// Every list tensor has the rows of the whole tensor, and their columns add up to its width.
void checkColumns(const std::vector<Tensor>& list, Tensor whole, const char* function) {
  const int rows = leadingRows(whole->shape());
  std::int64_t width = 0;
  for(const Tensor& t : list) {
    if(leadingRows(t->shape()) != rows)
      abortAt(function, __FILE__, __LINE__, "First dimension must be equal");
    width += lastDim(t->shape());
  }
  if(width != lastDim(whole->shape()))
    abortAt(function, __FILE__, __LINE__, "Columns of {} in total do not match a width of {}", width,
            lastDim(whole->shape()));
}

}  // namespace

// Row j of the input lands at j * width + offset: with width 5 and offset 2, row 1 starts at
// out[7]. Columns outside the range are left untouched.
void insertCols(float* out, const float* in, int rows, int cols, int width, int offset) {
  if(cols == 0)
    return;
  for(int j = 0; j < rows; ++j)
    std::memcpy(out + std::size_t(j) * width + offset, in + std::size_t(j) * cols, std::size_t(cols) * sizeof(float));
}

void addCols(float* out, const float* in, int rows, int cols, int width, int offset) {
  for(int j = 0; j < rows; ++j) {
    float* to = out + std::size_t(j) * cols;
    const float* from = in + std::size_t(j) * width + offset;
    for(int k = 0; k < cols; ++k)
      to[k] += from[k];
  }
}

void ConcatenateContiguous(Tensor out, const std::vector<Tensor>& inputs, int axis) {
  // Joining [2,2,3] and [2,3,3] on axis 1 gives step 2 and blocks of 6 and 9 values, written at
  // offsets 0, 6, 15 and 21 to fill all 30.
  const int step = leadingProduct(out->shape(), axis);
  checkBlocks(inputs, out, step, "valtren::cpu::ConcatenateContiguous");
  float* y = out->data<float>();
  std::size_t offset = 0;
  for(int i = 0; i < step; ++i)
    for(const Tensor& t : inputs) {
      // step cannot be 0 inside this loop, and checkBlocks has made sure the division leaves no
      // remainder.
      const std::size_t size = t->size() / step;
      if(size > 0)
        std::memcpy(y + offset, t->data<float>() + i * size, size * sizeof(float));
      offset += size;
    }
}

void Concatenate1(Tensor out, const std::vector<Tensor>& inputs) {
  checkColumns(inputs, out, "valtren::cpu::Concatenate1");
  const int rows = leadingRows(out->shape());
  const int width = lastDim(out->shape());
  int offset = 0;
  for(const Tensor& t : inputs) {
    const int cols = lastDim(t->shape());
    insertCols(out->data<float>(), t->data<float>(), rows, cols, width, offset);
    offset += cols;
  }
}

void SplitContiguous(std::vector<Tensor>& outputs, const Tensor in, int axis) {
  const int step = leadingProduct(in->shape(), axis);
  checkBlocks(outputs, in, step, "valtren::cpu::SplitContiguous");
  const float* x = in->data<float>();
  std::size_t offset = 0;
  for(int i = 0; i < step; ++i)
    for(const Tensor& t : outputs) {
      const std::size_t size = t->size() / step;
      float* to = t->data<float>() + i * size;
      // Adds instead of copying, so the outputs must hold valid values beforehand, and a tensor
      // listed twice collects both of its slices.
      for(std::size_t k = 0; k < size; ++k)
        to[k] += x[offset + k];
      offset += size;
    }
}

void Split1(std::vector<Tensor>& outputs, const Tensor in) {
  checkColumns(outputs, in, "valtren::cpu::Split1");
  const int rows = leadingRows(in->shape());
  const int width = lastDim(in->shape());
  int offset = 0;
  for(const Tensor& t : outputs) {
    const int cols = lastDim(t->shape());
    // The offset moves by each output's own width, so outputs of 2 and 3 columns read columns 0 to
    // 1 and 2 to 4 of every row.
    addCols(t->data<float>(), in->data<float>(), rows, cols, width, offset);
    offset += cols;
  }
}

void Concatenate(Tensor out, const std::vector<Tensor>& inputs, int axis) {
  // The axis is compared as given: -1 would not match the last axis and would run as one block per
  // tensor, so a negative axis must be resolved by the caller.
  if(axis == static_cast<int>(out->shape().size()) - 1)
    Concatenate1(out, inputs);
  else
    ConcatenateContiguous(out, inputs, axis);
}

void Split(std::vector<Tensor>& outputs, const Tensor in, int axis) {
  if(axis == static_cast<int>(in->shape().size()) - 1)
    Split1(outputs, in);
  else
    SplitContiguous(outputs, in, axis);
}

}  // namespace cpu
}  // namespace valtren
