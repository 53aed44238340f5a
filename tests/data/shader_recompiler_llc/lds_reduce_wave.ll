; A tree reduction over the 64 invocations of one wave, with no barrier (one wave moves together):
; lds[tid] = x; for (s = n / 2; s > 0; s >>= 1) if (tid < s) lds[tid] += lds[tid + s];
; out[gid] = lds[tid].
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
@lds = internal addrspace(3) global [64 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %p = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %tid
  store volatile i32 %x, i32 addrspace(3)* %p
  %s0 = lshr i32 %n, 1
  %go = icmp ne i32 %s0, 0
  br i1 %go, label %loop, label %done
loop:
  %s = phi i32 [ %s0, %entry ], [ %s1, %latch ]
  %c = icmp ult i32 %tid, %s
  br i1 %c, label %add, label %latch
add:
  %t = add i32 %tid, %s
  %q = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %t
  %a = load volatile i32, i32 addrspace(3)* %p
  %b = load volatile i32, i32 addrspace(3)* %q
  %sum = add i32 %a, %b
  store volatile i32 %sum, i32 addrspace(3)* %p
  br label %latch
latch:
  %s1 = lshr i32 %s, 1
  %more = icmp ne i32 %s1, 0
  br i1 %more, label %loop, label %done
done:
  %r = load volatile i32, i32 addrspace(3)* %p
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
