import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The Settings screen (placeholder until the screen itself lands).
export default function Settings() {
  return <PlaceholderScreen ns="settings" />;
}
