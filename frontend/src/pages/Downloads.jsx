import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The Downloads screen (placeholder until the screen itself lands).
export default function Downloads() {
  return <PlaceholderScreen ns="downloads" />;
}
