// Class lists shared by controls that are not components of their own.

// A tile or chip the user picked among several (sign-in method, file type).
export const PICKED_TILE = 'border-primary-500 bg-primary-50 text-primary-700 dark:bg-primary-950 dark:text-primary-200';

// A box marked as the one chosen or in use (theme and language tiles, the proxy in use).
export const CHOSEN_BOX = 'border-primary-500 bg-primary-50 dark:bg-primary-900/20';

// A list whose rows are parted by thin rules.
export const DIVIDED_LIST = 'divide-y divide-gray-100 dark:divide-dark-700';

// The amber of a control that pauses downloads, its text dark enough to read on it (white on this
// amber would not be), also when hovered.
export const PAUSE_LOOK = 'bg-amber-500 text-gray-900 hover:bg-amber-600';

// The green of a control that resumes downloads, with white text that reads on it.
export const RESUME_LOOK = 'bg-green-700 text-white hover:bg-green-800';

// The red of a control that deletes or cancels, readable on the light and the dark panels.
export const DANGER_TEXT = 'text-red-600 dark:text-red-400';

// A small icon button of a table row (the Downloads actions).
export const ROW_ICON_BUTTON =
  'rounded-md p-1.5 text-gray-500 hover:bg-gray-100 hover:text-gray-800 disabled:cursor-not-allowed disabled:opacity-40 dark:text-dark-300 dark:hover:bg-dark-700 dark:hover:text-white';
