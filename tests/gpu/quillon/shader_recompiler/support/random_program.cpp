/*
 * Builds a seeded random IR program for tests. A Generator picks a block count and makes a
 * successor list per block with MakeGraph or MakeStructuredGraph, and Distances gives each block's
 * shortest edge count to an exit. Build then creates one IR block and one Gcn block per graph
 * node. In each block it emits a fuel decrement, a log store and random register ops, then sets
 * the IR condition and the Gcn targets from the successor list. Every random choice is drawn from
 * one mt19937_64, so a seed fixes the whole program; DescribeGraph turns the Gcn blocks back into
 * text.
 */
#include "random_program.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/post_order.h"

namespace Kv8Test {

using namespace Shader::IR;

namespace {

// Data lives in v0..v7, while v8 counts fuel and v9 indexes the log, so ops that pick a random
// data register never touch the fuel or the log index.
constexpr u32 NumDataRegs = 8;
constexpr VectorReg FuelReg{8};
constexpr VectorReg LogReg{9};
// Ops also use s20..s23, which the prologue sets to 0, 3, 6 and 9.
constexpr u32 FirstScalar = 20;
constexpr u32 NumScalars = 4;

/// A random graph: every block reachable from block 0 (which no edge targets), every block
/// able to reach an exit, at most two successors each.
std::vector<std::vector<u32>> MakeGraph(std::mt19937_64& rng, u32 n) {
    std::vector<std::vector<u32>> succ(n);
    std::vector<std::vector<bool>> is_tree(n);
    const auto rand = [&](u32 limit) { return static_cast<u32>(rng() % limit); };
    // Spanning tree from block 0.
    for (u32 i = 1; i < n; ++i) {
        // Never empty: block i-1 was attached last and has no children yet. Each block gets one
        // tree edge from a lower-numbered block, which keeps every block reachable from block 0.
        std::vector<u32> parents;
        for (u32 p = 0; p < i; ++p) {
            if (succ[p].size() < 2) {
                parents.push_back(p);
            }
        }
        const u32 p = parents[rand(static_cast<u32>(parents.size()))];
        succ[p].push_back(i);
        is_tree[p].push_back(true);
    }
    // Extra edges (never to block 0), forward or backward; some blocks stay exits.
    for (u32 b = 0; b < n; ++b) {
        while (succ[b].size() < 2) {
            // Each pass rolls 0..9. An empty block stays an exit on 0..2, and a one-successor
            // block stays unconditional on 0..3. Otherwise a target in 1..n-1 is added, so block 0
            // never gets a predecessor. A repeated target ends the loop rather than retrying.
            const u32 roll = rand(10);
            if (succ[b].empty() && roll < 3) {
                break; // an exit
            }
            if (succ[b].size() == 1 && roll < 4) {
                break; // an unconditional branch
            }
            // With one block there is no target in 1..n-1, and rand(0) would take a modulo by
            // zero.
            if (n < 2) {
                break;
            }
            const u32 target = 1 + rand(n - 1);
            if (std::find(succ[b].begin(), succ[b].end(), target) != succ[b].end()) {
                break;
            }
            succ[b].push_back(target);
            is_tree[b].push_back(false);
        }
    }
    // The last block (a leaf of the spanning tree) is an exit. Every block must reach an exit:
    // the highest-numbered block that cannot has no tree children (they would be stuck too and
    // higher), so one of its edges can go to the exit instead.
    succ[n - 1].clear();
    is_tree[n - 1].clear();
    for (;;) {
        // Fixpoint: exits reach trivially, then any block with a reaching successor is marked, and
        // passes repeat until one changes nothing.
        std::vector<bool> reaches(n, false);
        bool changed = true;
        while (changed) {
            changed = false;
            for (u32 b = 0; b < n; ++b) {
                if (reaches[b]) {
                    continue;
                }
                bool r = succ[b].empty();
                for (const u32 s : succ[b]) {
                    r = r || reaches[s];
                }
                if (r) {
                    reaches[b] = true;
                    changed = true;
                }
            }
        }
        // The scan runs from the top, so the highest-numbered stuck block is chosen; stuck == n
        // means every block reaches an exit.
        u32 stuck = n;
        for (u32 b = n; b-- > 0;) {
            if (!reaches[b]) {
                stuck = b;
                break;
            }
        }
        if (stuck == n) {
            break;
        }
        // A free slot gets an edge to the last block, which is an exit. Otherwise the second edge
        // is redirected there, and if both edges now name n-1 one is dropped. No exit route passed
        // through a stuck block, so rerouting its edges cuts none, and the set of reaching blocks
        // grows each round until the loop ends.
        if (succ[stuck].size() < 2) {
            succ[stuck].push_back(n - 1);
            is_tree[stuck].push_back(false);
        } else {
            succ[stuck].back() = n - 1;
            if (succ[stuck][0] == succ[stuck][1]) {
                succ[stuck].pop_back();
                is_tree[stuck].pop_back();
            }
        }
    }
    return succ;
}

/// A graph of nested if/else regions and loops with about `n` blocks, plus a few random edges.
std::vector<std::vector<u32>> MakeStructuredGraph(std::mt19937_64& rng, u32 n, u32 extra_edges) {
    std::vector<std::vector<u32>> succ(1);
    const auto rand = [&](u32 limit) { return static_cast<u32>(rng() % limit); };
    const auto make = [&] {
        succ.emplace_back();
        return static_cast<u32>(succ.size() - 1);
    };
    // Emits a sequence starting in `cur` until `budget` blocks are used; returns the last block.
    const auto emit = [&](auto& self, u32 cur, u32 budget, u32 depth) -> u32 {
        // stop is an absolute block count: this sequence may create blocks until succ holds stop
        // entries. Nested calls can overshoot it, and left() then clamps to 0.
        const u32 stop = static_cast<u32>(succ.size()) + budget;
        const auto left = [&] {
            const u32 size = static_cast<u32>(succ.size());
            return size < stop ? stop - size : 0u;
        };
        while (left() > 0) {
            const u32 roll = rand(10);
            // Rolls 0..2 open an if/else, 3..4 a loop and the rest a straight edge. From depth 4
            // on only straight edges are made, which bounds the recursion.
            if (roll < 3 && depth < 4) {
                const u32 then_block = make();
                const u32 else_block = make();
                succ[cur] = {then_block, else_block};
                // Each arm gets a third of what is left, at least 1. Half the time the else arm
                // gets 0, so else_end is else_block itself, which then branches straight to the
                // join.
                const u32 part = std::max<u32>(1, left() / 3);
                const u32 then_end = self(self, then_block, part, depth + 1);
                const u32 else_end = self(self, else_block, rand(2) ? part : 0, depth + 1);
                const u32 join = make();
                succ[then_end] = {join};
                succ[else_end] = {join};
                cur = join;
            } else if (roll < 5 && depth < 4) {
                const u32 head = make();
                succ[cur] = {head};
                const u32 part = std::max<u32>(1, left() / 3);
                const u32 latch = self(self, head, part, depth + 1);
                const u32 exit = make();
                // The back edge to head is listed first, so it becomes the taken edge.
                succ[latch] = {head, exit};
                cur = exit;
            } else {
                const u32 next = make();
                succ[cur] = {next};
                cur = next;
            }
        }
        return cur;
    };
    // The budget is n-1 because block 0 already exists. Nested regions can overshoot, so the total
    // is only about n.
    emit(emit, 0, n > 1 ? n - 1 : 1, 0);
    const u32 count = static_cast<u32>(succ.size());
    // Only one-successor blocks gain an edge, never to block 0 and never repeating the existing
    // target, so exits stay exits and branches have two distinct targets. With at most two blocks
    // none are added.
    for (u32 k = 0; k < extra_edges && count > 2; ++k) {
        const u32 from = rand(count);
        const u32 to = 1 + rand(count - 1);
        if (succ[from].size() == 1 && succ[from][0] != to) {
            succ[from].push_back(to);
        }
    }
    return succ;
}

// Shortest edge count from each block to an exit, by relaxing from the exits (distance 0) until
// nothing changes; a block that reaches no exit keeps ~0u. Example: with 0->1, 1->2 and 2 an exit,
// the result is 2,1,0.
std::vector<u32> Distances(const std::vector<std::vector<u32>>& succ) {
    const u32 n = static_cast<u32>(succ.size());
    std::vector<u32> dist(n, ~0u);
    bool changed = true;
    for (u32 b = 0; b < n; ++b) {
        if (succ[b].empty()) {
            dist[b] = 0;
        }
    }
    while (changed) {
        changed = false;
        for (u32 b = 0; b < n; ++b) {
            for (const u32 s : succ[b]) {
                // Skipping ~0u keeps the +1 from wrapping to 0.
                if (dist[s] != ~0u && dist[s] + 1 < dist[b]) {
                    dist[b] = dist[s] + 1;
                    changed = true;
                }
            }
        }
    }
    return dist;
}

class Generator {
public:
    Generator(RandomProgram& p_, u64 seed, const RandomProgramOptions& options_)
        : p{p_}, rng{seed}, options{options_} {}

    void Build() {
        // Uniform in [min_blocks, max_blocks]; with the defaults 2 and 16 it is 2 + Rand(15).
        const u32 size = options.min_blocks + Rand(options.max_blocks - options.min_blocks + 1);
        succ = options.structured ? MakeStructuredGraph(rng, size, options.extra_edges)
                                  : MakeGraph(rng, size);
        // A structured graph's real size can differ from size, so n comes from succ.
        const u32 n = static_cast<u32>(succ.size());
        const std::vector<u32> dist = Distances(succ);
        p.num_blocks = n;

        std::vector<Block*> blocks;
        std::vector<Shader::Gcn::Block*> gcn;
        for (u32 i = 0; i < n; ++i) {
            Block* const block = p.pools.block_pool.Create(p.pools.inst_pool);
            Shader::Gcn::Block* const g = p.gcn_pool.Create();
            // Each Gcn block covers its own 4-unit range; DescribeGraph recovers the block number
            // as begin / 4.
            g->begin = i * 4;
            g->end = i * 4 + 4;
            g->ir_block = block;
            block->SetGcnBlock(g);
            blocks.push_back(block);
            gcn.push_back(g);
            p.cfg.blocks.insert(*g);
            p.program.blocks.push_back(block);
        }
        for (u32 i = 0; i < n; ++i) {
            IREmitter ir{*blocks[i]};
            if (i == 0) {
                EmitPrologue(ir);
            }
            // Fuel is decremented before the branch reads it.
            const U32 fuel = EmitFuel(ir);
            EmitLog(ir, i);
            const u32 ops = options.min_ops + Rand(options.max_ops - options.min_ops + 1);
            for (u32 k = 0; k < ops; ++k) {
                EmitOp(ir);
            }
            Shader::Gcn::Block* const g = gcn[i];
            const auto& s = succ[i];
            if (s.empty()) {
                // Exits export v0..v7 as Param0..Param7.
                for (u32 r = 0; r < NumDataRegs; ++r) {
                    ir.SetAttribute(static_cast<Attribute>(static_cast<u64>(Attribute::Param0) + r),
                                    ir.BitCast<F32, U32>(ir.GetVectorReg(VectorReg{r})), 0);
                }
                g->end_class = Shader::Gcn::EndClass::Exit;
                continue;
            }
            g->end_class = Shader::Gcn::EndClass::Branch;
            if (s.size() == 1) {
                g->cond = Condition::True;
                g->branch_true = gcn[s[0]];
                continue;
            }
            // Taken edge first. When the fuel is out, go to the successor closer to an exit.
            // While much fuel is left, prefer the edge away from the exits, so that loops run.
            const bool exit_is_taken = dist[s[0]] <= dist[s[1]];
            const U1 exhausted = ir.IEqual(fuel, ir.Imm32(0u));
            const U1 early = ir.IGreaterThan(fuel, ir.Imm32(Rand(options.fuel + 1)), false);
            const U1 random = RandomCondition(ir);
            const U1 roam{ir.Select(early, ir.Imm1(!exit_is_taken), random)};
            const U1 cond{ir.Select(exhausted, ir.Imm1(exit_is_taken), roam)};
            blocks[i]->SetCond(ir.ConditionRef(cond));
            static constexpr Condition conds[] = {Condition::Scc0,  Condition::Scc1,
                                                  Condition::Vccz,  Condition::Vccnz,
                                                  Condition::Execz, Condition::Execnz};
            // The Gcn condition is drawn from six flag conditions, independently of cond.
            g->cond = conds[Rand(6)];
            g->branch_true = gcn[s[0]];
            g->branch_false = gcn[s[1]];
        }
        // Branches are added after all blocks are emitted, in succ order, so the taken successor
        // comes first.
        for (u32 i = 0; i < n; ++i) {
            for (const u32 s : succ[i]) {
                blocks[i]->AddBranch(blocks[s]);
            }
        }
        p.program.post_order_blocks = PostOrder(blocks[0]);

        // Inputs: the log buffer's descriptor, initial registers and the fuel.
        const u32 w1 = static_cast<u32>(RandomLogBase >> 32) | (4u << 16);
        p.inputs.user_data = {static_cast<u32>(RandomLogBase), w1, RandomLogWords, 0};
        for (u32 r = 0; r < NumDataRegs; ++r) {
            p.inputs.user_data.push_back(RandomValue());
        }
        p.inputs.user_data.push_back(options.fuel);
        // The log starts as RandomLogWords*4 zero bytes at RandomLogBase.
        p.inputs.memory = {GuestRegion{RandomLogBase, std::vector<u8>(RandomLogWords * 4)}};
        p.inputs.step_limit = 2'000'000;
    }

private:
    // Rand(0) gives 0 rather than taking a modulo by zero.
    u32 Rand(u32 limit) {
        return limit == 0 ? 0 : static_cast<u32>(rng() % limit);
    }

    // Mixes small values 0..15, full 32-bit values, the bits of floats in [-100, 149.875] in steps
    // of 0.125, and 0xFFFFFFF0..0xFFFFFFFF.
    u32 RandomValue() {
        switch (Rand(4)) {
        case 0:
            return Rand(16);
        case 1:
            return static_cast<u32>(rng());
        case 2:
            return std::bit_cast<u32>(static_cast<f32>(Rand(2000)) / 8.0f - 100.0f);
        default:
            return 0xFFFFFFF0u + Rand(16);
        }
    }

    // A scalar is chosen 1 time in 8 and a data vector register otherwise.
    U32 Reg(IREmitter& ir) {
        if (Rand(8) == 0) {
            return ir.GetScalarReg(ScalarReg{FirstScalar + Rand(NumScalars)});
        }
        return ir.GetVectorReg(VectorReg{Rand(NumDataRegs)});
    }

    // An immediate is chosen 1 time in 3.
    U32 Operand(IREmitter& ir) {
        return Rand(3) == 0 ? ir.Imm32(RandomValue()) : Reg(ir);
    }

    void SetDest(IREmitter& ir, const U32F32& value) {
        if (Rand(8) == 0) {
            ir.SetScalarReg(ScalarReg{FirstScalar + Rand(NumScalars)}, value);
        } else {
            ir.SetVectorReg(VectorReg{Rand(NumDataRegs)}, value);
        }
    }

    void EmitPrologue(IREmitter& ir) {
        for (u32 r = 0; r < NumDataRegs; ++r) {
            ir.SetVectorReg(VectorReg{r}, ir.GetUserData(ScalarReg{4 + r}));
        }
        ir.SetVectorReg(FuelReg, ir.GetUserData(ScalarReg{4 + NumDataRegs}));
        ir.SetVectorReg(LogReg, ir.Imm32(0u));
        for (u32 s = 0; s < NumScalars; ++s) {
            ir.SetScalarReg(ScalarReg{FirstScalar + s}, ir.Imm32(s * 3u));
        }
        // SCC and VCC get defined values, since RandomCondition may read them.
        ir.SetScc(ir.Imm1(false));
        ir.SetVccLo(ir.Imm32(0u));
        ir.SetVccHi(ir.Imm32(0u));
    }

    U32 EmitFuel(IREmitter& ir) {
        const U32 fuel = ir.GetVectorReg(FuelReg);
        // The decrement saturates at 0: the step is 1 while the fuel is nonzero and 0 after. A
        // block entered with fuel 1 returns 0 and heads for an exit.
        const U32 step{ir.Select(ir.INotEqual(fuel, ir.Imm32(0u)), ir.Imm32(1u), ir.Imm32(0u))};
        const U32 next{ir.ISub(fuel, step)};
        ir.SetVectorReg(FuelReg, next);
        return next;
    }

    void EmitLog(IREmitter& ir, u32 block_index) {
        const U32 index = ir.GetVectorReg(LogReg);
        const Value desc =
            ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}), ir.GetUserData(ScalarReg{1}),
                                  ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
        const Value address = ir.CompositeConstruct(index, ir.Imm32(0u), ir.Imm32(0u));
        // The log word holds the block number in the high 16 bits and the low 16 bits of a random
        // data register; block 3 with v2 = 0x12345 logs 0x32345.
        const U32 tag{ir.ShiftLeftLogical(ir.Imm32(block_index), ir.Imm32(16u))};
        const U32 data{
            ir.BitwiseAnd(ir.GetVectorReg(VectorReg{Rand(NumDataRegs)}), ir.Imm32(0xFFFFu))};
        BufferInstInfo info;
        info.idx_en = 1;
        ir.StoreBufferU32(1, desc, address, ir.BitwiseOr(tag, data), info);
        // The index advances by one word per block run, so the log records the path in order.
        ir.SetVectorReg(LogReg, U32{ir.IAdd(index, ir.Imm32(1u))});
    }

    U1 Compare(IREmitter& ir, const U32& a, const U32& b) {
        switch (Rand(5)) {
        case 0:
            return ir.ILessThan(a, b, true);
        case 1:
            return ir.ILessThan(a, b, false);
        case 2:
            return ir.IEqual(a, b);
        case 3:
            return ir.INotEqual(a, b);
        default:
            return ir.IGreaterThanEqual(a, b, Rand(2) == 0);
        }
    }

    U1 RandomCondition(IREmitter& ir) {
        // Sources: SCC, the 64-bit VCC turned back into a lane bit, the low bit of a register, or
        // a register's low 3 bits below a constant in 0..7.
        switch (Rand(5)) {
        case 0:
            return ir.GetScc();
        case 1: {
            const U32 lo = ir.GetVccLo();
            const U32 hi = ir.GetVccHi();
            return ir.InverseBallot(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
        }
        case 2:
            return ir.LogicalNot(
                ir.IEqual(U32{ir.BitwiseAnd(Reg(ir), ir.Imm32(1u))}, ir.Imm32(0u)));
        default:
            return ir.ILessThan(U32{ir.BitwiseAnd(Reg(ir), ir.Imm32(7u))}, ir.Imm32(Rand(8)),
                                false);
        }
    }

    void EmitOp(IREmitter& ir) {
        // Rand(14): cases 0-1 and 4-5 double the weight of integer and float ops, and the default
        // covers 13 alone.
        switch (Rand(14)) {
        case 0:
        case 1: {
            const U32 a = Reg(ir);
            const U32 b = Operand(ir);
            U32 r;
            switch (Rand(12)) {
            case 0:
                r = U32{ir.IAdd(a, b)};
                break;
            case 1:
                r = U32{ir.ISub(a, b)};
                break;
            case 2:
                r = U32{ir.IMul(a, b)};
                break;
            case 3:
                r = U32{ir.BitwiseAnd(a, b)};
                break;
            case 4:
                r = U32{ir.BitwiseOr(a, b)};
                break;
            case 5:
                r = U32{ir.BitwiseXor(a, b)};
                break;
            case 6:
                // Left shifts draw counts up to 39 and arithmetic right shifts up to 32, so counts
                // of 32 and above occur.
                r = U32{ir.ShiftLeftLogical(a, ir.Imm32(Rand(40)))};
                break;
            case 7:
                r = U32{ir.ShiftRightLogical(a, b)};
                break;
            case 8:
                r = U32{ir.ShiftRightArithmetic(a, ir.Imm32(Rand(33)))};
                break;
            case 9:
                r = Rand(2) ? ir.UMin(a, b) : ir.SMax(a, b);
                break;
            case 10:
                // ORing in 1 keeps the divisor nonzero.
                r = ir.IDiv(a, U32{ir.BitwiseOr(b, ir.Imm32(1u))}, Rand(2) == 0);
                break;
            default:
                r = ir.IMulHi(a, b, Rand(2) == 0);
                break;
            }
            SetDest(ir, r);
            break;
        }
        case 2: {
            // Immediate chains the folding reassociates.
            const U32 a = Reg(ir);
            U32 r{ir.IAdd(ir.Imm32(RandomValue()), a)};
            // One time in 3 the second immediate is 0.
            r = U32{ir.IAdd(r, ir.Imm32(Rand(3) == 0 ? 0u : RandomValue()))};
            if (Rand(2) == 0) {
                r = U32{ir.IMul(ir.Imm32(Rand(3)), r)};
            }
            SetDest(ir, r);
            break;
        }
        case 3: {
            const U32 a = Reg(ir);
            const U32 b = Operand(ir);
            SetDest(ir, U32{ir.Select(Compare(ir, a, b), a, b)});
            break;
        }
        case 4:
        case 5: {
            // Floats go through the register file as bits, as the front end writes them.
            const F32 x = ir.GetVectorReg<F32>(VectorReg{Rand(NumDataRegs)});
            // c lies in [-8, 7.75] in steps of 0.25.
            const F32 c = ir.Imm32(static_cast<f32>(Rand(64)) / 4.0f - 8.0f);
            F32 y;
            switch (Rand(7)) {
            case 0:
                y = F32{ir.FPAdd(x, c)};
                break;
            case 1:
                y = F32{ir.FPMul(x, c)};
                break;
            case 2:
                y = F32{ir.FPMax(x, c)};
                break;
            case 3:
                y = F32{ir.FPNeg(x)};
                break;
            case 4:
                y = F32{ir.FPFloor(x)};
                break;
            case 5:
                y = ir.FPMedTri(x, c, ir.Imm32(1.5f));
                break;
            default:
                // A float-to-int-to-float round trip.
                y = F32{ir.ConvertIToF(32, 32, true, ir.ConvertFToI(32, true, x))};
                break;
            }
            ir.SetVectorReg(VectorReg{Rand(NumDataRegs)}, y);
            break;
        }
        case 6: {
            const U32 a = Reg(ir);
            const U32 b = Operand(ir);
            const Value v = ir.CompositeConstruct(a, b, ir.Imm32(RandomValue()));
            const Value w = Rand(2) ? ir.CompositeInsert(v, Reg(ir), Rand(3)) : v;
            SetDest(ir, U32{ir.CompositeExtract(w, Rand(3))});
            break;
        }
        case 7: {
            const Value pair = ir.CompositeConstruct(Reg(ir), Operand(ir));
            const U64 wide = ir.PackUint2x32(pair);
            const U64 shifted{Rand(2) ? ir.ShiftLeftLogical(wide, ir.Imm32(Rand(64)))
                                      : ir.BitwiseOr(wide, ir.Imm64(u64{RandomValue()} << 32))};
            SetDest(ir, U32{ir.CompositeExtract(ir.UnpackUint2x32(shifted), Rand(2))});
            break;
        }
        case 8:
            ir.SetScc(Compare(ir, Reg(ir), Operand(ir)));
            break;
        case 9: {
            const U1 c = Compare(ir, Reg(ir), Operand(ir));
            // Both forms equal c: c && (k || c) is c whichever k is.
            const U1 d = Rand(2) ? ir.LogicalNot(ir.LogicalNot(c))
                                 : ir.LogicalAnd(c, ir.LogicalOr(ir.Imm1(Rand(2) == 0), c));
            SetDest(ir, U32{ir.Select(d, Reg(ir), ir.Imm32(RandomValue()))});
            break;
        }
        case 10:
            // Param8..Param11 with component 0..3 stay apart from the Param0..Param7 that exits
            // write.
            ir.SetAttribute(static_cast<Attribute>(static_cast<u64>(Attribute::Param8) + Rand(4)),
                            ir.BitCast<F32, U32>(Reg(ir)), Rand(4));
            break;
        case 11:
            if (Rand(2)) {
                ir.SetVccLo(Reg(ir));
            } else {
                ir.SetVccHi(Reg(ir));
            }
            break;
        case 12: {
            const u32 offset = Rand(32);
            // count is at most 32 - offset, so offset + count stays within 32; the insert caps
            // count at 31.
            const u32 count = Rand(33 - offset);
            if (Rand(2)) {
                SetDest(ir, ir.BitFieldExtract(Reg(ir), ir.Imm32(offset), ir.Imm32(count),
                                               Rand(2) == 0));
            } else {
                SetDest(ir, U32{ir.BitFieldInsert(Reg(ir), Reg(ir), ir.Imm32(offset),
                                                  ir.Imm32(std::min(count, 31u)))});
            }
            break;
        }
        default: {
            if (options.doubles) {
                const Value pair = ir.CompositeConstruct(Reg(ir), Reg(ir));
                const F64 d = ir.PackDouble2x32(pair);
                // The factor is one of -3.5..3.5 in steps of 1, and the high word of the product
                // is kept.
                const F64 e{ir.FPMul(d, ir.Imm64(static_cast<f64>(Rand(8)) - 3.5))};
                SetDest(ir, U32{ir.CompositeExtract(ir.UnpackDouble2x32(e), 1)});
            } else {
                SetDest(ir, ir.BitCount(Reg(ir)));
            }
            break;
        }
        }
    }

    RandomProgram& p;
    std::mt19937_64 rng;
    RandomProgramOptions options;
    std::vector<std::vector<u32>> succ;
};

} // namespace

// program takes info and cfg takes gcn_pool, both declared earlier in RandomProgram, so they are
// built first.
RandomProgram::RandomProgram() : program{info}, cfg{gcn_pool, {}} {}

std::unique_ptr<RandomProgram> MakeRandomProgram(u64 seed, const RandomProgramOptions& options) {
    // The program lives on the heap because its members are not copyable and the IR blocks point
    // into its pools.
    auto program = std::make_unique<RandomProgram>();
    Generator{*program, seed, options}.Build();
    return program;
}

std::string DescribeGraph(const RandomProgram& p) {
    std::string text;
    u32 index = 0;
    // index follows cfg iteration order, while targets are named by begin / 4, giving text such as
    // "0 -> 1,3; 1 -> exit; ".
    for (const Shader::Gcn::Block& block : p.cfg.blocks) {
        const auto number = [&](const Shader::Gcn::Block* b) { return b->begin / 4; };
        text += fmt::format("{} -> ", index++);
        if (block.end_class == Shader::Gcn::EndClass::Exit) {
            text += "exit";
        } else if (block.branch_false != nullptr) {
            text += fmt::format("{},{}", number(block.branch_true), number(block.branch_false));
        } else {
            text += fmt::format("{}", number(block.branch_true));
        }
        text += "; ";
    }
    return text;
}

} // namespace Kv8Test
