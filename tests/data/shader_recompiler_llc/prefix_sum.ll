; An inclusive prefix sum over the workgroup (n invocations) with barriers:
; lds[tid] = x; for (d = 1; d < n; d <<= 1) { barrier; t = tid >= d ? lds[tid - d] : 0;
; barrier; lds[tid] += t; } barrier; out[gid] = lds[tid] ^ lds[n - 1 - tid].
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
  %go = icmp ugt i32 %n, 1
  br i1 %go, label %loop, label %done
loop:
  %d = phi i32 [ 1, %entry ], [ %d1, %tail ]
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %has = icmp uge i32 %tid, %d
  br i1 %has, label %read, label %tail
read:
  %src = sub i32 %tid, %d
  %q = getelementptr [128 x i32], [128 x i32] addrspace(3)* @lds, i32 0, i32 %src
  %v = load i32, i32 addrspace(3)* %q
  br label %tail
tail:
  %t = phi i32 [ 0, %loop ], [ %v, %read ]
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %old = load i32, i32 addrspace(3)* %p
  %new = add i32 %old, %t
  store i32 %new, i32 addrspace(3)* %p
  %d1 = shl i32 %d, 1
  %more = icmp ult i32 %d1, %n
  br i1 %more, label %loop, label %done
done:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %mine = load i32, i32 addrspace(3)* %p
  %mirror = sub i32 %n, 1
  %mi = sub i32 %mirror, %tid
  %mq = getelementptr [128 x i32], [128 x i32] addrspace(3)* @lds, i32 0, i32 %mi
  %other = load i32, i32 addrspace(3)* %mq
  %r = xor i32 %mine, %other
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
