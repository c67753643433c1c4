// The sidebar's open state, shared by the provider with the sidebar, its
// trigger and anything that closes the narrow-window sheet.

import { createContext } from 'reka-ui'
import type { ComputedRef, Ref } from 'vue'

export interface SidebarContext {
  /** Open or collapsed on a wide window (stored in the cookie). */
  open: Readonly<Ref<boolean>>
  setOpen(open: boolean): void
  /** The sheet on a narrow window, closed at start and never stored. */
  openMobile: Readonly<Ref<boolean>>
  setOpenMobile(open: boolean): void
  isMobile: Readonly<Ref<boolean>>
  state: ComputedRef<'expanded' | 'collapsed'>
  /** The sheet on a narrow window, the open state otherwise. */
  toggleSidebar(): void
}

export const [useSidebar, provideSidebarContext] = createContext<SidebarContext>('SidebarProvider')
