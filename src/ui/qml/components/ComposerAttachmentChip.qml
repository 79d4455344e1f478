import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// One attachment: a 34 × 34 preview (the image itself, cropped to fill, else a tinted square with
// the kind's icon), the name, "Kind · size", and a remove button.
Rectangle {
    id: chip
    objectName: "attachmentChip"
    required property string attachmentId
    required property string name
    required property string kind
    required property string caption
    required property string preview
    property real maxWidth: 260
    signal remove(string id)
    width: Math.min(maxWidth, Math.max(nameText.implicitWidth, captionText.implicitWidth) + 34 + 8 + 12 + 28)
    height: 46
    radius: 10
    color: "#FFFFFF"
    border.color: Theme.hairline

    Rectangle {
        id: thumb
        x: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 34; height: 34
        radius: 7
        color: chip.kind === "image" ? "#E9F1F5" : chip.kind === "folder" ? "#F3EFE4" : "#EFEFEB"
        clip: true
        Image {
            id: picture
            anchors.fill: parent
            visible: chip.preview.length > 0 && status === Image.Ready
            source: chip.preview
            sourceSize.width: 68
            sourceSize.height: 68
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
        }
        ChatIcon {
            anchors.centerIn: parent
            width: 18; height: 18
            visible: !picture.visible
            name: chip.kind === "image" ? "image" : chip.kind === "textFile" ? "document" : chip.kind === "folder" ? "folder" : "file"
            color: chip.kind === "image" ? Theme.primary : Theme.secondaryText
        }
    }
    Column {
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: thumb.right
        anchors.leftMargin: 8
        anchors.right: close.left
        anchors.rightMargin: 2
        spacing: 1
        Text {
            id: nameText
            objectName: "attachmentName"
            width: parent.width
            text: chip.name
            color: Theme.text
            font.pixelSize: Theme.smallSize
            font.weight: Font.Medium
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
        Text {
            id: captionText
            width: parent.width
            text: chip.caption
            color: Theme.faintText
            font.pixelSize: 11
            elide: Text.ElideRight
        }
    }
    ChatIconButton {
        id: close
        objectName: "removeAttachment"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 24; height: 24
        round: true
        icon: "close"
        iconSize: 12
        tooltip: Strings.removeAttachment
        onClicked: chip.remove(chip.attachmentId)
    }
}
