// The looks that the app's forms share, so a dialog's buttons and fields
// match every other dialog's.

/** A dialog's or a form's action button (colours are added where it is used). */
export const FORM_BUTTON_CLASS =
  'inline-flex h-9 items-center justify-center rounded-md px-4 text-sm font-medium ' +
  'focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none disabled:opacity-50'

/** A one-line text field filling its row. */
export const TEXT_FIELD_CLASS =
  'w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm ' +
  'focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none'
