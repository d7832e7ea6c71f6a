#include "erasure.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <isa-l/erasure_code.h>
#include <vector>

namespace {

// x^2 = x + 32 has no root in ISA-L's GF(2^8), so it makes GF(2^16) of it.
constexpr unsigned char gf16_beta = 32;

// GF(2^16) elements as a0 | a1 << 8.
std::uint16_t pair_of(const unsigned char low, const unsigned char high)
{
    return static_cast<std::uint16_t>(low | high << 8);
}

unsigned char low_of(const std::uint16_t a) { return static_cast<unsigned char>(a & 0xFF); }
unsigned char high_of(const std::uint16_t a) { return static_cast<unsigned char>(a >> 8); }

std::uint16_t gf16_mul(const std::uint16_t a, const std::uint16_t b)
{
    const unsigned char a0 = low_of(a);
    const unsigned char a1 = high_of(a);
    const unsigned char b0 = low_of(b);
    const unsigned char b1 = high_of(b);
    const unsigned char high_product = gf_mul(a1, b1);
    return pair_of(gf_mul(a0, b0) ^ gf_mul(gf16_beta, high_product), gf_mul(a0, b1) ^ gf_mul(a1, b0) ^ high_product);
}

// Through the norm a * conj(a) = a0^2 + a0 a1 + beta a1^2, which lies in
// GF(2^8); conj(a) = (a0 + a1) + a1 x, as the other root of x^2 + x + beta is x + 1.
std::uint16_t gf16_inv(const std::uint16_t a)
{
    const unsigned char a0 = low_of(a);
    const unsigned char a1 = high_of(a);
    const unsigned char norm = gf_mul(a0, a0) ^ gf_mul(a0, a1) ^ gf_mul(gf16_beta, gf_mul(a1, a1));
    const unsigned char inverse = gf_inv(norm);
    return pair_of(gf_mul(a0 ^ a1, inverse), gf_mul(a1, inverse));
}

// A matrix over either field, row by row; GF(2^8) elements take the low byte.
using matrix = std::vector<std::uint16_t>;

std::uint16_t mul(const code_field field, const std::uint16_t a, const std::uint16_t b)
{
    return field == code_field::gf8 ? gf_mul(low_of(a), low_of(b)) : gf16_mul(a, b);
}

// The Cauchy coefficient of the row of point and of piece, below it.
std::uint16_t cauchy(const code_field field, const std::uint32_t point, const std::size_t piece)
{
    const auto sum = static_cast<std::uint16_t>(point ^ piece);
    return field == code_field::gf8 ? gf_inv(low_of(sum)) : gf16_inv(sum);
}

// The inverse of the n x n matrix in, over GF(2^16) by Gauss and Jordan;
// false when it has none.
bool gf16_invert(matrix in, const std::size_t n, matrix& out)
{
    out.assign(n * n, 0);
    for (std::size_t i = 0; i < n; ++i)
        out[i * n + i] = 1;
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        while (pivot < n && in[pivot * n + column] == 0)
            ++pivot;
        if (pivot == n)
            return false;
        for (std::size_t j = 0; j < n; ++j) {
            std::swap(in[pivot * n + j], in[column * n + j]);
            std::swap(out[pivot * n + j], out[column * n + j]);
        }
        const std::uint16_t scale = gf16_inv(in[column * n + column]);
        for (std::size_t j = 0; j < n; ++j) {
            in[column * n + j] = gf16_mul(in[column * n + j], scale);
            out[column * n + j] = gf16_mul(out[column * n + j], scale);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t factor = in[i * n + column];
            if (i == column || factor == 0)
                continue;
            for (std::size_t j = 0; j < n; ++j) {
                in[i * n + j] ^= gf16_mul(factor, in[column * n + j]);
                out[i * n + j] ^= gf16_mul(factor, out[column * n + j]);
            }
        }
    }
    return true;
}

bool invert(const code_field field, const matrix& in, const std::size_t n, matrix& out)
{
    if (field == code_field::gf16)
        return gf16_invert(in, n, out);
    std::vector<unsigned char> bytes(in.begin(), in.end());
    std::vector<unsigned char> inverse(n * n);
    if (gf_invert_matrix(bytes.data(), inverse.data(), static_cast<int>(n)) != 0)
        return false;
    out.assign(inverse.begin(), inverse.end());
    return true;
}

// ISA-L makes each 32 bytes of up to six outputs from all the sources at
// once, reading all their tables again: past this many sources, those no
// longer stay in a core's cache, and the outputs are made source by source.
constexpr std::size_t most_sources_a_dot_product = 1024;

// The tables of the rows of one pass take no more than this.
constexpr std::size_t most_pass_table_bytes = std::size_t{256} << 20;

// ISA-L's tables take 32 bytes for each coefficient; a group of outputs
// takes no more than this, however many sources and outputs there are.
constexpr std::size_t most_table_bytes = std::size_t{16} << 20;

// ISA-L's tables for a rows x columns matrix, in groups of rows; over
// GF(2^16), each element as its 2x2 block over GF(2^8), for the low and high
// halves of each stripe.
code_tables tables_of(const code_field field, const matrix& coefficients, const std::size_t rows,
                      const std::size_t columns)
{
    code_tables tables;
    tables.field = field;
    tables.sources = columns;
    tables.outputs = rows;
    const std::size_t factor = field == code_field::gf16 ? 2 : 1;
    const std::size_t byte_columns = columns * factor;
    tables.outputs_a_group = std::max<std::size_t>(1, most_table_bytes / (32 * byte_columns * factor + 1));
    for (std::size_t first = 0; first < rows; first += tables.outputs_a_group) {
        const std::size_t group = std::min(tables.outputs_a_group, rows - first);
        std::vector<unsigned char> bytes(group * factor * byte_columns);
        for (std::size_t i = 0; i < group; ++i) {
            for (std::size_t j = 0; j < columns; ++j) {
                const std::uint16_t c = coefficients[(first + i) * columns + j];
                if (field == code_field::gf8) {
                    bytes[i * columns + j] = low_of(c);
                    continue;
                }
                const unsigned char c0 = low_of(c);
                const unsigned char c1 = high_of(c);
                bytes[(2 * i) * byte_columns + 2 * j] = c0;
                bytes[(2 * i) * byte_columns + 2 * j + 1] = gf_mul(gf16_beta, c1);
                bytes[(2 * i + 1) * byte_columns + 2 * j] = c1;
                bytes[(2 * i + 1) * byte_columns + 2 * j + 1] = c0 ^ c1;
            }
        }
        std::vector<unsigned char> expanded(32 * bytes.size());
        ec_init_tables(static_cast<int>(byte_columns), static_cast<int>(group * factor), bytes.data(), expanded.data());
        tables.groups.push_back(std::move(expanded));
    }
    return tables;
}

} // namespace

std::size_t rows_a_pass(const code_field field, const std::size_t pieces)
{
    const std::size_t factor = field == code_field::gf16 ? 2 : 1;
    return std::max<std::size_t>(1, most_pass_table_bytes / (32 * factor * factor * std::max<std::size_t>(1, pieces)));
}

code_field field_for(const std::size_t pieces, const std::size_t rows)
{
    return pieces + rows <= 256 ? code_field::gf8 : code_field::gf16;
}

std::uint32_t row_point(const code_field field, const row_order order, const std::size_t pieces, const std::size_t row)
{
    const std::size_t top = field == code_field::gf8 ? 255 : 65535;
    return static_cast<std::uint32_t>(order == row_order::after_pieces ? pieces + row : top - row);
}

code_tables encoding_tables(const code_field field, const std::size_t pieces, const std::vector<std::uint32_t>& points)
{
    matrix coefficients(points.size() * pieces);
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = 0; j < pieces; ++j)
            coefficients[i * pieces + j] = cauchy(field, points[i], j);
    return tables_of(field, coefficients, points.size(), pieces);
}

code_tables share_tables(const code_field field, const std::size_t piece, const std::vector<std::uint32_t>& points)
{
    matrix coefficients(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        coefficients[i] = cauchy(field, points[i], piece);
    return tables_of(field, coefficients, points.size(), 1);
}

bool decoding_tables(const code_field field, const std::size_t pieces, const std::vector<std::size_t>& lost,
                     const std::vector<std::uint32_t>& points, code_tables& tables)
{
    const std::size_t n = lost.size();
    if (points.size() != n)
        return false;
    std::vector<char> is_lost(pieces);
    for (const std::size_t piece : lost)
        is_lost[piece] = 1;
    std::vector<std::size_t> whole;
    for (std::size_t piece = 0; piece < pieces; ++piece)
        if (is_lost[piece] == 0)
            whole.push_back(piece);
    // The rows' equations: C[rows][lost] lost = rows + C[rows][whole] whole.
    matrix on_lost(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            on_lost[i * n + j] = cauchy(field, points[i], lost[j]);
    matrix inverse;
    if (!invert(field, on_lost, n, inverse))
        return false;
    // lost = inverse (C[rows][whole] whole + rows): the whole pieces first, then the rows.
    matrix on_whole(n * whole.size());
    for (std::size_t t = 0; t < n; ++t)
        for (std::size_t w = 0; w < whole.size(); ++w)
            on_whole[t * whole.size() + w] = cauchy(field, points[t], whole[w]);
    matrix coefficients(n * pieces);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t w = 0; w < whole.size(); ++w) {
            std::uint16_t sum = 0;
            for (std::size_t t = 0; t < n; ++t)
                sum ^= mul(field, inverse[i * n + t], on_whole[t * whole.size() + w]);
            coefficients[i * pieces + w] = sum;
        }
        for (std::size_t t = 0; t < n; ++t)
            coefficients[i * pieces + whole.size() + t] = inverse[i * n + t];
    }
    tables = tables_of(field, coefficients, n, pieces);
    return true;
}

namespace {

// The code of outputs first to first + count, stripe by stripe, written over
// their bytes, or with adding, added to them.
void code_stripes(const code_tables& tables, const std::size_t first, const std::size_t count, const std::size_t length,
                  const unsigned char* const* sources, unsigned char* const* outputs, const bool adding)
{
    const std::size_t factor = tables.field == code_field::gf16 ? 2 : 1;
    const std::size_t stripe = tables.field == code_field::gf16 ? stripe_of(code_field::gf16) : length;
    const std::size_t part = stripe / factor; // bytes of a source or an output that one call codes
    const std::size_t table_output = 32 * factor * factor * tables.sources; // ISA-L's tables, output after output
    std::vector<unsigned char*> from(factor * tables.sources);
    std::vector<unsigned char*> to(factor * count);
    for (std::size_t at = 0; at < length; at += stripe) {
        for (std::size_t i = 0; i < tables.sources; ++i)
            for (std::size_t half = 0; half < factor; ++half)
                from[factor * i + half] = const_cast<unsigned char*>(sources[i]) + at + half * part; // only read
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t half = 0; half < factor; ++half)
                to[factor * i + half] = outputs[i] + at + half * part;
        // The outputs asked for, group by group.
        for (std::size_t output = first; output < first + count;) {
            const std::size_t group = output / tables.outputs_a_group;
            const std::size_t in_group = output % tables.outputs_a_group;
            const std::size_t rows = std::min(tables.outputs_a_group - in_group, first + count - output);
            auto* group_tables = const_cast<unsigned char*>(tables.groups[group].data()) + in_group * table_output;
            const int byte_sources = static_cast<int>(factor * tables.sources);
            const int byte_rows = static_cast<int>(factor * rows);
            unsigned char** into = to.data() + factor * (output - first);
            if (!adding && factor * tables.sources <= most_sources_a_dot_product) {
                ec_encode_data(static_cast<int>(part), byte_sources, byte_rows, group_tables, from.data(), into);
            } else {
                // Source by source: added to what the outputs hold, or, past many sources,
                // into outputs that stay in the cache, as the tables of all would not.
                for (int row = 0; !adding && row < byte_rows; ++row)
                    std::memset(into[row], 0, part);
                for (int source = 0; source < byte_sources; ++source)
                    ec_encode_data_update(static_cast<int>(part), byte_sources, byte_rows, source, group_tables,
                                          from[static_cast<std::size_t>(source)], into);
            }
            output += rows;
        }
    }
}

} // namespace

void apply_code(const code_tables& tables, const std::size_t first, const std::size_t count, const std::size_t length,
                const unsigned char* const* sources, unsigned char* const* outputs)
{
    code_stripes(tables, first, count, length, sources, outputs, false);
}

void add_share(const code_tables& tables, const std::size_t length, const unsigned char* source,
               unsigned char* const* outputs)
{
    code_stripes(tables, 0, tables.outputs, length, &source, outputs, true);
}
