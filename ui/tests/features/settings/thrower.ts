// Whether Thrower.svelte throws while rendering.
export const control = { fail: true };
