; Each invocation updates its own LDS word in a branch, then reads its neighbour's:
; lds[tid] = x; if (x & 1) lds[tid] = lds[tid] * 3 + tid; out[gid] = lds[tid ^ 1] + lds[tid].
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
  %odd = and i32 %x, 1
  %c = icmp ne i32 %odd, 0
  br i1 %c, label %then, label %done
then:
  %a = load volatile i32, i32 addrspace(3)* %p
  %a3 = mul i32 %a, 3
  %a4 = add i32 %a3, %tid
  store volatile i32 %a4, i32 addrspace(3)* %p
  %again = load volatile i32, i32 addrspace(3)* %p
  %a5 = xor i32 %again, 1
  store volatile i32 %a5, i32 addrspace(3)* %p
  br label %done
done:
  %nb = xor i32 %tid, 1
  %q = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %nb
  %o = load volatile i32, i32 addrspace(3)* %q
  %m = load volatile i32, i32 addrspace(3)* %p
  %r = add i32 %o, %m
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
