; An atomic add by every invocation on its workgroup's counter, aggregated by the compiler over
; the wave (one lane adds the lane count, each lane gets the old value plus its rank):
; out[gid] = atomic_add(&counter[group], 1), counter[group] starting at n * group.
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %counter = shl i32 %group, 2
  %old = call i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32 1, <4 x i32> %in, i32 %counter, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %old, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
