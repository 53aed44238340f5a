; A tree reduction over the workgroup (128 invocations: two console waves) with a barrier in
; every iteration: lds[tid] = x; barrier; for (s = n / 2; s > 0; s >>= 1) { if (tid < s)
; lds[tid] += lds[tid + s]; barrier; } out[gid] = lds[tid].
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.s.barrier()
@lds = internal addrspace(3) global [128 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g = mul i32 %group, %n
  %gid = add i32 %g, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %p = getelementptr [128 x i32], [128 x i32] addrspace(3)* @lds, i32 0, i32 %tid
  store i32 %x, i32 addrspace(3)* %p
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %s0 = lshr i32 %n, 1
  %go = icmp ne i32 %s0, 0
  br i1 %go, label %loop, label %done
loop:
  %s = phi i32 [ %s0, %entry ], [ %s1, %latch ]
  %c = icmp ult i32 %tid, %s
  br i1 %c, label %add, label %latch
add:
  %t = add i32 %tid, %s
  %q = getelementptr [128 x i32], [128 x i32] addrspace(3)* @lds, i32 0, i32 %t
  %a = load i32, i32 addrspace(3)* %p
  %b = load i32, i32 addrspace(3)* %q
  %sum = add i32 %a, %b
  store i32 %sum, i32 addrspace(3)* %p
  br label %latch
latch:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %s1 = lshr i32 %s, 1
  %more = icmp ne i32 %s1, 0
  br i1 %more, label %loop, label %done
done:
  %r = load i32, i32 addrspace(3)* %p
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
