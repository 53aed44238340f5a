; LDS exchanged between neighbours in a loop whose trip count differs per lane, with no barrier
; (one console wave): for (i = 0; i < x % 5; ++i) { lds[tid] = acc; acc += lds[tid ^ 1]; }
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
@lds = internal addrspace(3) global [64 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %trips = urem i32 %x, 5
  %p = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %tid
  %nb = xor i32 %tid, 1
  %q = getelementptr [64 x i32], [64 x i32] addrspace(3)* @lds, i32 0, i32 %nb
  %any = icmp ne i32 %trips, 0
  br i1 %any, label %loop, label %done
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %acc = phi i32 [ %x, %entry ], [ %acc2, %loop ]
  store volatile i32 %acc, i32 addrspace(3)* %p
  %o = load volatile i32, i32 addrspace(3)* %q
  %acc2 = add i32 %acc, %o
  %i1 = add i32 %i, 1
  %more = icmp ult i32 %i1, %trips
  br i1 %more, label %loop, label %done
done:
  %r = phi i32 [ %x, %entry ], [ %acc2, %loop ]
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
