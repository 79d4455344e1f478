import QtQuick
import QtQuick.Controls
import Veltrio

// A one-line input of the app's forms (sign-in, rename, task, search): rounded, on the card colour,
// its border turning to the primary colour while it has focus.
TextField {
    id: field
    selectByMouse: true
    leftPadding: 12
    font.pixelSize: Theme.bodySize
    color: Theme.text
    placeholderTextColor: Theme.faintText
    selectionColor: Theme.selection
    selectedTextColor: Theme.text
    background: Rectangle {
        implicitHeight: 36
        radius: 8
        color: Theme.card
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.activeFocus ? Theme.primary : Theme.hairline
    }
}
