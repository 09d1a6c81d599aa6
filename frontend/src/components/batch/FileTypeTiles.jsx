import React from 'react';
import { PICKED_TILE } from '../ui/looks.js';

// Toggle tiles of file-type groups; `selected` holds the chosen groups' extension lists.
export default function FileTypeTiles({ groups, selected, onToggle, t, disabled = false }) {
  return (
    <div className="flex flex-wrap gap-2">
      {groups.map((g) => {
        const on = selected.includes(g.exts);
        return (
          <button
            key={g.key}
            type="button"
            aria-pressed={on}
            disabled={disabled}
            onClick={() => onToggle(g.exts)}
            className={`rounded-lg border px-3 py-1.5 text-sm ${
              on
                ? PICKED_TILE
                : 'border-gray-300 hover:bg-gray-50 dark:border-dark-600 dark:hover:bg-dark-700'
            }`}
          >
            {t(g.key)}
          </button>
        );
      })}
    </div>
  );
}
