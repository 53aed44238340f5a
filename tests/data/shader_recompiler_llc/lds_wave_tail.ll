; The last steps of a reduction written for one wave (no barriers: its lanes move together):
; lds[tid] = x; if (tid < 32) { lds[tid] += lds[tid + 32]; lds[tid] += lds[tid + 16]; ... ;
; lds[tid] += lds[tid + 1]; } out[gid] = lds[tid]. Other lanes' stores are read inside the
; branch, where no barrier can order them across host subgroups.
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
  %c = icmp ult i32 %tid, 32
  br i1 %c, label %tail, label %done
tail:
  %t32 = add i32 %tid, 32
  %q32 = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %t32
  %a0 = load volatile i32, i32 addrspace(3)* %p
  %b0 = load volatile i32, i32 addrspace(3)* %q32
  %s0 = add i32 %a0, %b0
  store volatile i32 %s0, i32 addrspace(3)* %p
  %t16 = add i32 %tid, 16
  %q16 = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %t16
  %a1 = load volatile i32, i32 addrspace(3)* %p
  %b1 = load volatile i32, i32 addrspace(3)* %q16
  %s1 = add i32 %a1, %b1
  store volatile i32 %s1, i32 addrspace(3)* %p
  br label %done
done:
  %r = load volatile i32, i32 addrspace(3)* %p
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
